#include "daemon/serve/serve.h"

#include <algorithm>
#include <csignal>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.size() < 3 || arguments[0] != "serve" || arguments[1] != "--bind") {
        return 2;
    }
    return tarnvel::daemon::run_daemon({std::string(arguments[2]), arguments.back() == "--token-stdout"});
}
