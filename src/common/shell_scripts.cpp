#include "common/shell_scripts.hpp"

#include <magic.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "support/descriptor.hpp"
#include "support/file_system.hpp"

namespace shell_scripts {

namespace {

// How many files one job of the work ahead tests.
constexpr size_t kBatch = 64;

}  // namespace

Description describe(int fd, int flags) {
    // libmagic handles are not safe to share between threads; each thread
    // that asks gets its own, loaded once.
    struct Handle {
        magic_t cookie = nullptr;
        ~Handle() {
            if (cookie) magic_close(cookie);
        }
    };
    thread_local Handle handles[2];
    Handle &handle = handles[flags == MAGIC_MIME_TYPE ? 0 : 1];
    if (!handle.cookie) {
        magic_t cookie = magic_open(flags);
        if (!cookie) return {false, "libmagic cannot start"};
        if (magic_load(cookie, nullptr) != 0) {
            Description failed{false, magic_error(cookie)};
            magic_close(cookie);
            return failed;
        }
        handle.cookie = cookie;
    }
    const char *answer = magic_descriptor(handle.cookie, fd);
    if (!answer) return {false, magic_error(handle.cookie)};
    return {true, answer};
}

std::optional<bool> is_shell_script(const std::string &path) {
    const support::Descriptor fd = support::open_nonblocking(path);
    if (!fd) {
        if (errno == ENOENT) return false;
        return std::nullopt;
    }
    if (!support::is_regular(fd.get()) || !support::begins_with(fd.get(), "#!")) return false;
    const Description type = describe(fd.get(), MAGIC_MIME_TYPE);
    if (!type.described) return std::nullopt;
    return type.text == "text/x-shellscript";
}

Ahead::Ahead(std::vector<std::string> files)
    : answers_(std::move(files), kBatch, [](const std::vector<std::string> &batch, std::vector<std::optional<bool>> &answers) {
          for (size_t i = 0; i < batch.size(); ++i) answers[i] = is_shell_script(batch[i]);
      }) {}

std::optional<bool> Ahead::wait(const std::string &file) {
    const bool *found = answers_.wait(file);
    if (!found) return std::nullopt;
    return *found;
}

WalkAhead::WalkAhead(std::vector<std::string> files) : WalkAhead(check_context::current(), std::move(files)) {}

WalkAhead::WalkAhead(std::shared_ptr<check_context::Context> context, std::vector<std::string> files)
    : listed_(context, context->shell_tests(), std::make_shared<Ahead>(std::move(files))) {}

std::optional<bool> answer(const std::string &file) {
    for (const auto &walk : check_context::current()->shell_tests().now())
        if (std::optional<bool> found = walk->wait(file)) return found;
    return std::nullopt;
}

}  // namespace shell_scripts
