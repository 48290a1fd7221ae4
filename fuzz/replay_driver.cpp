// Runs saved inputs through a fuzz target's entry point without the fuzzing
// engine: each argument is a file, or a folder whose files are all run.
// Saved inputs are text: a file ending in .hex holds the input's bytes in
// hexadecimal (blanks, line breaks and '#' comments ignored); a file ending
// in .desc is a test image description, which a target that links
// replay_desc.cpp turns into the image's bytes. Any other file is run as it
// is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Turns a description into an input; defined by replay_desc.cpp.
__attribute__((weak)) std::string replay_description(const std::string& text);

namespace {

FILE* report = stderr;  // a target may point stderr elsewhere

[[noreturn]] void fail(const std::filesystem::path& path, const char* why) {
    fprintf(report, "%s: %s\n", path.c_str(), why);
    exit(2);
}

std::string hex_bytes(const std::filesystem::path& path, const std::string& text) {
    std::string bytes;
    int high = -1;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') i++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) fail(path, "not a hexadecimal digit");
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) fail(path, "odd number of hexadecimal digits");
    return bytes;
}

void replay(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (path.extension() == ".hex") {
        bytes = hex_bytes(path, bytes);
    } else if (path.extension() == ".desc") {
        if (!replay_description) fail(path, "this target cannot read image descriptions");
        bytes = replay_description(bytes);
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char* argv[]) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int count = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(p)) {
                if (entry.is_regular_file()) {
                    replay(entry.path());
                    count++;
                }
            }
        } else {
            replay(p);
            count++;
        }
    }
    fprintf(report, "replayed %d inputs\n", count);
    return 0;
}
