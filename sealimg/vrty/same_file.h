// Whether two paths name one file, so that an output is never opened (and
// truncated) over one of the run's inputs.
#pragma once

// True when `a` and `b` name one existing file (also through links).
bool same_file(const char* a, const char* b);
