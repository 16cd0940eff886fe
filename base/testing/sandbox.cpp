#include "base/testing/sandbox.h"

#include "base/environment.h"

#include <cstdlib>

namespace tarnvel::testing {
namespace {

void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace

TempDir::TempDir() {
    std::string name = fs::temp_directory_path() / "tarnvel-XXXXXX";
    if (!::mkdtemp(name.data())) {
        throw std::system_error(errno, std::generic_category(), name);
    }
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const fs::path& name, std::string_view bytes) const {
    fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    File::create(file).value().write(bytes).value();
    return file;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), before_(env_text(name_.c_str())) {
    assign(name_, value);
}

ScopedEnv::~ScopedEnv() {
    assign(name_, before_);
}

} // namespace tarnvel::testing
