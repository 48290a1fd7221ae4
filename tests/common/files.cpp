/*
 * File helpers for tests: a temporary folder tied to an object's lifetime, and whole-file reading,
 * writing and existence checks. Setup and opening errors throw, while the cleanup swallows its
 * errors.
 */
#include "files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kit_test {

temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in this string, so it
    // becomes the real path.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kit-test-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

temp_dir::~temp_dir() {
    // Passing an error code keeps these calls from throwing file system errors out of a
    // destructor.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Access is granted before the iterator steps into the folder. Links are skipped because
        // changing permissions through one would alter its target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), bytes.size());
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace kit_test
