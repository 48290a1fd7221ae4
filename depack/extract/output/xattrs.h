// Restoring an entry's extended attributes.
#pragma once

#include <cstdint>

namespace depack {

struct entry_context;
struct entry_parent;

// Which namespaces a run may set: the superuser every one, an ordinary
// user only "user." (the others need privileges it lacks).
bool xattr_namespace_allowed(unsigned type, bool root);

// Gives the entry `p` (its parent's descriptor and name, as resolve_parent
// found it; `path` for messages) the attributes of xattr index `xattr`,
// unless the run leaves them alone (c.no_xattrs). Never follows a symbolic link: each is set on
// the entry itself, reached from its parent's descriptor. A failure is
// reported once for each namespace and reason ("set_xattrs: failed to set
// xattr %s on %s, because %s\n"), never stops the run, and is not repeated
// for later entries. Safe on the main and the writer thread at once.
void set_xattrs(entry_context& c, const entry_parent& p, const char* path, uint32_t xattr);

// The same for a regular file open as `out` (set on the descriptor).
void set_xattrs_fd(entry_context& c, int out, const char* path, uint32_t xattr);

}  // namespace depack
