// How many worker threads inflate blocks ahead of their readers.
#pragma once

namespace depackfs {

// The processors this process may run on, at least 1.
int worker_processors();

}  // namespace depackfs
