"""Call flows whose prompts are sounds, and the two ways for one to reach a line.

    Flow(hello=greeting(tone(500, 0.4), then="box"), box=message(tone(700, 0.4))).arm(line)
    far = peer.dial("alice").connected()
"""

import io
import json

from .audio import Sound

BEEP = 1000


def greeting(prompt, then):
    return dict(kind="greeting", prompt=prompt, exits={"next": then})


def menu(prompt, keys, otherwise, **how):
    """`keys` maps each key to the node that it leads to."""
    exits = keys | {"no_input": otherwise, "invalid": otherwise}
    return dict(kind="menu", prompt=prompt, options=keys, exits=exits) | how


def ring(no_answer, timeout_secs=120):
    return dict(kind="ring", timeout_secs=timeout_secs, exits={"no_answer": no_answer})


def message(prompt, **how):
    return dict(kind="message", prompt=prompt) | how


def transfer(target):
    return dict(kind="transfer", target=target)


def hangup(prompt=None):
    return dict(kind="hangup", prompt=prompt)


class Flow:
    """It begins at the first node. A prompt that is a `Sound` becomes the clip that is named after its node."""

    id = "reception"
    name = "Reception"
    version = 1

    def __init__(self, **nodes):
        self.clips = {}
        for name, node in nodes.items():
            if isinstance(node.get("prompt"), Sound):
                self.clips[name] = node["prompt"].write(io.BytesIO()).getvalue()
                nodes[name] = node | {"prompt": {"audio": name}}
        # JSON is YAML.
        self.yaml = json.dumps(dict(schema_version=1, id=self.id, name=self.name, entry=next(iter(nodes)), nodes=nodes))

    def arm(self, line, owner=None):
        """Stores it as a pull would, over an earlier one, and has it answer the line. Gives the clips' folder."""
        folder = line.daemon.data_dir / "flow_assets" / self.id / str(self.version)
        folder.mkdir(parents=True, exist_ok=True)
        for name, wav in self.clips.items():
            (folder / name).write_bytes(wav)
        line.daemon.sql("INSERT OR REPLACE INTO flow_definitions VALUES (?, ?, ?, ?, ?, 0)",
                        self.id, owner, self.name, self.version, self.yaml)
        self.bind(line)
        return folder

    def publish(self, user):
        """On the stand-in platform."""
        user.publish_flow(self.id, self.yaml, version=self.version, name=self.name, assets=self.clips)

    def bind(self, line):
        """Gives the line's flow settings."""
        return line.daemon.put(f"{line.path}/flow", {"enabled": True, "active_flow_id": self.id}).json
