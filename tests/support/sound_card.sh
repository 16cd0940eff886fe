#!/bin/bash
# A private, real-time sound card for ALSA clients: PulseAudio with two null sinks.
#   sound_card.sh start DIR       start it; clients then run with ALSA_CONFIG_PATH=DIR/asound.conf
#   sound_card.sh say DIR WAV     play WAV into the microphone; returns when it has been played
#   sound_card.sh listen DIR WAV  record the speaker until SIGINT or SIGTERM
#   sound_card.sh stop DIR
set -eu
dir=$(realpath -m "$2")
export HOME=$dir XDG_CONFIG_HOME=$dir PULSE_RUNTIME_PATH=$dir PULSE_STATE_PATH=$dir
export PULSE_SERVER=unix:$dir/native

case $1 in
start)
  mkdir -p -m 700 "$dir"
  # Stands alone, without the system's alsa.conf, so the hints list only these devices.
  cat > "$dir/asound.conf" <<CONF
pcm.default {
  type asym
  capture.pcm "test_mic"
  playback.pcm "test_speaker"
  hint.description "Test default"
}
pcm.test_mic {
  type asym
  capture.pcm { type pulse server "$PULSE_SERVER" device "mic.monitor" }
  hint.description "Test microphone"
}
pcm.test_speaker {
  type asym
  playback.pcm { type pulse server "$PULSE_SERVER" device "speaker" }
  hint.description "Test speaker"
}
CONF
  # Without norewinds an idle sink sleeps for 2 s and new streams wait for it.
  sink="module-null-sink rate=48000 channels=1 format=s16le norewinds=1"
  pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disable-shm \
    --realtime=no --high-priority=no \
    -L "$sink sink_name=mic" -L "$sink sink_name=speaker" \
    -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1 auth-cookie-enabled=0" \
    < /dev/null > "$dir/pulse.log" 2>&1 &
  echo $! > "$dir/pulse.pid"
  for _ in $(seq 250); do
    pactl info > /dev/null 2>&1 && exit 0
    sleep 0.02
  done
  cat "$dir/pulse.log" >&2
  exit 1
  ;;
say) exec paplay -d mic --latency-msec=100 "$3" ;;
listen) exec parec -d speaker.monitor --latency-msec=20 --format=s16le --rate=48000 --channels=1 --file-format=wav "$3" ;;
stop) kill "$(cat "$dir/pulse.pid")" && rm "$dir/pulse.pid" ;;
*) echo "usage: $0 start|say|listen|stop DIR [WAV]" >&2; exit 2 ;;
esac
