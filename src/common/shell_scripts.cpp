#include "common/shell_scripts.hpp"

#include <magic.h>

#include <cerrno>
#include <memory>
#include <new>

#include "support/descriptor.hpp"
#include "support/file_system.hpp"

namespace shell_scripts {

namespace {

// How many files one job of the work ahead tests.
constexpr size_t kBatch = 64;

// Whether memory ran out in libmagic's last call on `cookie`, which failed
// and which the caller began with errno cleared: libmagic records ENOMEM,
// or returns nothing and leaves malloc's errno where it cannot allocate the
// buffer it reads a file into. That ends the check, not one file's test.
bool ran_out(magic_t cookie) {
    const int recorded = magic_errno(cookie);
    return recorded == ENOMEM || (recorded == 0 && errno == ENOMEM);
}

// libmagic's error for its last call on `cookie`.
Description failure(magic_t cookie) {
    const char *text = magic_error(cookie);
    return {false, text ? text : "libmagic gave no answer"};
}

// A handle loaded for `flags`; nothing, and why in `failed`, where libmagic
// cannot start or load.
magic_t loaded(int flags, Description &failed) {
    std::unique_ptr<::magic_set, decltype(&magic_close)> cookie(magic_open(flags), magic_close);
    if (!cookie) {
        if (errno == ENOMEM) throw std::bad_alloc();
        failed = {false, "libmagic cannot start"};
        return nullptr;
    }
    errno = 0;
    const bool load_failed = magic_load(cookie.get(), nullptr) != 0;
    // A load that ran out of memory may still succeed, on the uncompiled
    // database and with a warning: that is memory running out too.
    if (load_failed ? ran_out(cookie.get()) : magic_errno(cookie.get()) == ENOMEM) throw std::bad_alloc();
    if (!load_failed) return cookie.release();
    failed = failure(cookie.get());
    return nullptr;
}

}  // namespace

Magic::~Magic() {
    for (magic_t cookie : cookies_)
        if (cookie) magic_close(cookie);
}

Description Magic::describe(int fd, int flags) {
    magic_t &cookie = cookies_[flags == MAGIC_MIME_TYPE ? 0 : 1];
    if (!cookie) {
        Description failed;
        cookie = loaded(flags, failed);
        if (!cookie) return failed;
    }
    errno = 0;
    const char *answer = magic_descriptor(cookie, fd);
    if (answer) return {true, answer};
    if (ran_out(cookie)) throw std::bad_alloc();
    return failure(cookie);
}

Description describe(int fd, int flags) {
    const std::shared_ptr<check_context::Context> context = check_context::current();
    auto magic = context->magic_handles().borrow([] { return std::make_shared<Magic>(); });
    return magic->describe(fd, flags);
}

std::optional<bool> is_shell_script(const std::string &path, Magic &magic) {
    const support::Descriptor fd = support::open_nonblocking(path);
    if (!fd) {
        if (errno == ENOENT) return false;
        return std::nullopt;
    }
    if (!support::is_regular(fd.get()) || !support::begins_with(fd.get(), "#!")) return false;
    const Description type = magic.describe(fd.get(), MAGIC_MIME_TYPE);
    if (!type.described) return std::nullopt;
    return type.text == "text/x-shellscript";
}

Ahead::Ahead(std::vector<std::string> files)
    : answers_(std::move(files), kBatch,
               [this](const std::vector<std::string> &batch, std::vector<std::optional<bool>> &answers) {
                   auto magic = handles_.borrow([] { return std::make_shared<Magic>(); });
                   for (size_t i = 0; i < batch.size(); ++i) answers[i] = is_shell_script(batch[i], *magic);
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
