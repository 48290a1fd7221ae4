// The selection of what to extract: a tree of path components, each a shell
// wildcard pattern or an extended regular expression.
#pragma once

#include <regex.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "depack/report/fatal.h"

namespace depack {

struct path_node;

struct regex_free {
    void operator()(regex_t* r) const { regfree(r); delete r; }
};

struct path_item {
    std::string name;                              // the component as written
    std::unique_ptr<regex_t, regex_free> pattern;  // only when added under -regex
    path_node* children = nullptr;                 // null: everything below is selected
    bool matched = false;                          // an entry of the image matched it
};

// One level of the selection tree; `items` in the order first added.
// `index` finds an item by its name when a name is added, and `wildcards`
// lists, in item order, the items that are not plain names, so that
// matching an entry against many plain names is one lookup.
struct path_node {
    std::vector<path_item> items;
    std::unordered_map<std::string, size_t> index;  // name -> position in items
    std::vector<size_t> wildcards;                  // items a plain lookup cannot match
    std::vector<std::string> names;                 // the root's: every selection name as given
    ~path_node();
};

// The selections that apply inside one directory; the list does not own
// the nodes it points to.
struct subdir_list {
    std::vector<path_node*> nodes;
};

// The rest of `text` after its first component (leading "/" skipped), which
// is copied into `component`.
const char* get_component(const char* text, std::string& component);

// Adds the selection path `name` to `node` (a new node when null) and
// returns the node; `whole` is the selection name quoted in messages. With
// `regex` (-regex) each component is an extended regular expression. A
// leading "./" and trailing slashes are taken off (as tab completion and
// find write names). Fails with "invalid regex %s in export %s, because
// %s\n" for a component that is not a valid regular expression under
// -regex, and when memory runs out ("failed to allocate paths\n"); the
// node keeps what was added before.
fallible<path_node*> add_path(path_node* node, const char* name, const char* whole, bool regex = false);

// Releases a selection subtree.
void free_path(path_node* node);

// The longest line of an -ef file: four times the longest name a selection
// name was ever meant to hold, and room for a path of some 30,000
// components; a longer line is refused (fatal) before memory is spent on it.
constexpr size_t SELECTION_LINE_MAX = 65536;

// Adds every name of the file `file`, one per line, and returns the node.
// Blank lines and blanks at the start of every line but the first are
// skipped; a carriage return before a line's end is not part of the name.
// Fails when the file cannot be opened ("Could not open %s, because %s\n"),
// when a line is longer than SELECTION_LINE_MAX characters ("line %ld of %s
// is longer than %zu characters\n") or as add_path does.
fallible<path_node*> process_extract_files(path_node* node, const char* file, bool regex = false);

// A new empty list, or null when memory runs out.
subdir_list* init_subdir();
// Adds `node` to `list` and returns it; null (the list released) when
// `list` is null or memory runs out.
subdir_list* add_subdir(subdir_list* list, path_node* node);
void free_subdir(subdir_list* list);

// The walk's selection for the selection tree `paths`: null (everything)
// when there is none. Fails with "failed to allocate paths\n".
fallible<subdir_list*> select_paths(path_node* paths);

// The selection names, as given and each once, that matched no entry of the
// image in the walks so far (a name inside one that selects everything
// below counts as matched when that one did).
std::vector<std::string> unmatched_names(const path_node* root);

// 1 when the entry `name` is selected by `list` (null selects everything),
// else 0; -1 when memory for the selection below runs out. `out` receives
// the selection below it, or null when everything below is selected (and
// null when the result is not 1).
int matches(subdir_list* list, const char* name, subdir_list** out);

}  // namespace depack
