// The owner of an open standard stream: closed when it goes out of scope.
#pragma once

#include <cstdio>
#include <memory>

struct stream_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using unique_stream = std::unique_ptr<std::FILE, stream_closer>;
