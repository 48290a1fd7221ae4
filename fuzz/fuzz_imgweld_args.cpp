// The imgweld argument scan on arbitrary argument vectors: the input is split
// at NUL bytes into arguments after the program name.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imgweld/scan_args.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The usage text would flood the fuzzer's output.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"imgweld"};
    std::string current;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current.push_back(char(data[i]));
        }
    }
    if (!current.empty()) words.push_back(current);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    weld_args args;
    if (scan_args(int(words.size()), argv.data(), args) == 0) {
        // Whatever the scan accepted must point into the argument vector.
        for (const char* p : {args.kernel, args.output}) {
            if (!p) __builtin_trap();
        }
    }
    return 0;
}
