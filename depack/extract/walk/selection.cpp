// The selection tree: adding names, reading -ef files, and matching entries.
#include "depack/extract/walk/selection.h"

#include <fnmatch.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "depack/report/report.h"

namespace depack {

namespace {

constexpr const char* NO_MEMORY = "failed to allocate paths\n";

}  // namespace

// Releases the subtrees one node at a time, so that a selection name of
// any number of components needs no recursion.
path_node::~path_node() {
    std::vector<path_node*> pending;
    auto take_children = [&](path_node* node) {
        for (path_item& item : node->items)
            if (item.children != nullptr) {
                pending.push_back(item.children);
                item.children = nullptr;
            }
    };
    take_children(this);
    while (!pending.empty()) {
        path_node* node = pending.back();
        pending.pop_back();
        take_children(node);
        delete node;
    }
}

const char* get_component(const char* text, std::string& component) {
    while (*text == '/') text++;
    const char* end = text;
    while (*end != '\0' && *end != '/') end++;
    component.assign(text, static_cast<size_t>(end - text));
    return end;
}

namespace {

// A component without any character that is special to a shell pattern
// (or an extended one) matches exactly the names equal to it.
bool plain_name(const std::string& component) {
    return component.find_first_of("*?[]\\()|+@!") == std::string::npos;
}

// Appends the item `component` to `node`, compiled as a regular expression
// when `regex` is set (failing when it is not one), and returns it.
fallible<path_item*> new_item(path_node* node, const std::string& component, const char* whole, bool regex) {
    path_item item;
    item.name = component;
    if (regex) {
        std::unique_ptr<regex_t, regex_free> pattern(new regex_t);
        int error = regcomp(pattern.get(), component.c_str(), REG_EXTENDED | REG_NOSUB);
        if (error != 0) {
            char text[1024];
            regerror(error, pattern.get(), text, sizeof(text));
            delete pattern.release();  // nothing compiled to free
            return {nullptr, fatal::aborting_format("invalid regex %s in export %s, because %s\n",
                                                    component.c_str(), whole, text)};
        }
        item.pattern = std::move(pattern);
    }
    size_t position = node->items.size();
    if (item.pattern || !plain_name(component)) node->wildcards.push_back(position);
    node->index.emplace(component, position);
    node->items.push_back(std::move(item));
    return {&node->items.back(), {}};
}

// A selection name without a leading "./" and trailing slashes.
std::string selection_path(const char* name) {
    std::string path(name);
    while (path.compare(0, 2, "./") == 0) {
        size_t slashes = path.find_first_not_of('/', 2);
        path.erase(0, slashes == std::string::npos ? path.size() : slashes);
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// Walks down the tree one component at a time: an item already there is
// followed (or widened to select everything below), and from the first
// component not there on, one new item per component is made.
fallible<path_node*> add_path(path_node* node, const char* name, const char* whole, bool regex) {
    try {
        if (node == nullptr) node = new path_node;
        node->names.emplace_back(whole);
        std::string written = selection_path(name);
        path_node* level = node;
        std::string component;
        const char* rest = get_component(written.c_str(), component);
        for (;;) {
            auto found = level->index.find(component);
            path_item* item;
            if (found != level->index.end()) {
                item = &level->items[found->second];
                if (item->children == nullptr) return {node, {}};  // already selects everything below
                if (*rest == '\0') {                                // now select the whole item
                    free_path(item->children);
                    item->children = nullptr;
                    return {node, {}};
                }
            } else {
                fallible<path_item*> made = new_item(level, component, whole, regex);
                if (made.error.failed()) return {node, made.error};
                item = made.value;
                if (*rest == '\0') return {node, {}};
                item->children = new path_node;
            }
            level = item->children;
            rest = get_component(rest, component);
        }
    } catch (const std::bad_alloc&) {
        return {node, fatal::aborting(NO_MEMORY)};
    }
}

void free_path(path_node* node) { delete node; }

// Names are whole lines: after each name every white-space character is
// skipped, so blank lines vanish and later lines lose their leading blanks,
// while blanks at the end of a line stay part of the name. A line may be up
// to SELECTION_LINE_MAX characters long.
fallible<path_node*> process_extract_files(path_node* node, const char* file, bool regex) {
    std::unique_ptr<FILE, int (*)(FILE*)> opened(fopen(file, "r"), fclose);
    FILE* in = opened.get();
    if (in == nullptr)
        return {node, fatal::aborting_format("Could not open %s, because %s\n", file, strerror(errno))};
    try {
        std::string name;
        long line = 1;
        int c = getc(in);
        while (c != EOF) {
            name.clear();
            while (c != EOF && c != '\n') {
                if (name.size() == SELECTION_LINE_MAX)
                    return {node, fatal::aborting_format("line %ld of %s is longer than %zu characters\n", line,
                                                         file, SELECTION_LINE_MAX)};
                name.push_back(static_cast<char>(c));
                c = getc(in);
            }
            if (!name.empty() && name.back() == '\r') name.pop_back();
            if (!name.empty()) {
                fallible<path_node*> added = add_path(node, name.c_str(), name.c_str(), regex);
                node = added.value;
                if (added.error.failed()) return added;
            }
            while (c != EOF && isspace(c)) {
                if (c == '\n') line++;
                c = getc(in);
            }
        }
    } catch (const std::bad_alloc&) {
        return {node, fatal::aborting(NO_MEMORY)};
    }
    return {node, {}};
}

subdir_list* init_subdir() { return new (std::nothrow) subdir_list; }

subdir_list* add_subdir(subdir_list* list, path_node* node) {
    if (list == nullptr) return nullptr;
    try {
        list->nodes.push_back(node);
    } catch (const std::bad_alloc&) {
        delete list;
        return nullptr;
    }
    return list;
}

fallible<subdir_list*> select_paths(path_node* paths) {
    if (paths == nullptr) return {};
    subdir_list* list = add_subdir(init_subdir(), paths);
    if (list == nullptr) return {nullptr, fatal::aborting(NO_MEMORY)};
    return {list, {}};
}

void free_subdir(subdir_list* list) { delete list; }

namespace {

// An item compiled under -regex is searched for anywhere in the name; an
// item added before -regex was seen has no pattern and stays a wildcard.
bool item_matches(const path_item& item, const char* name) {
    if (item.pattern) return regexec(item.pattern.get(), name, 0, nullptr, 0) == 0;
    return fnmatch(item.name.c_str(), name, FNM_PATHNAME | FNM_PERIOD | FNM_EXTMATCH) == 0;
}

}  // namespace

int matches(subdir_list* list, const char* name, subdir_list** out) {
    *out = nullptr;
    if (list == nullptr) return 1;
    // Made at the first item that selects only part of the entry, so that
    // entries nothing selects cost no allocation.
    subdir_list* below = nullptr;
    std::string key;
    for (path_node* node : list->nodes) {
        // The one plain item that can match is found by name; it is taken
        // in its place among the wildcard items, so the items that match
        // are met in the order they were added.
        size_t plain = node->items.size();
        if (!node->index.empty()) {
            key = name;
            auto found = node->index.find(key);
            if (found != node->index.end() && !node->items[found->second].pattern &&
                plain_name(found->first))
                plain = found->second;
        }
        auto wildcard = node->wildcards.begin();
        for (;;) {
            size_t next = wildcard != node->wildcards.end() && *wildcard < plain ? *wildcard++ : plain;
            if (next == node->items.size()) break;
            if (next == plain) plain = node->items.size();  // taken
            path_item& item = node->items[next];
            if (!item_matches(item, name)) continue;
            item.matched = true;
            if (item.children == nullptr) {  // the entry and everything below
                free_subdir(below);
                return 1;
            }
            if (below == nullptr) below = init_subdir();
            below = add_subdir(below, item.children);
            if (below == nullptr) return -1;
        }
    }
    *out = below;
    return below != nullptr;
}

std::vector<std::string> unmatched_names(const path_node* root) {
    std::vector<std::string> unmatched;
    if (root == nullptr) return unmatched;
    std::unordered_set<std::string> told;
    for (const std::string& whole : root->names) {
        std::string path = selection_path(whole.c_str());
        const path_node* level = root;
        bool matched = false;
        std::string component;
        const char* rest = get_component(path.c_str(), component);
        for (;;) {
            auto found = level->index.find(component);
            if (found == level->index.end()) break;
            const path_item& item = level->items[found->second];
            if (*rest == '\0' || item.children == nullptr) {
                matched = item.matched;
                break;
            }
            level = item.children;
            rest = get_component(rest, component);
        }
        if (!matched && told.insert(whole).second) unmatched.push_back(whole);
    }
    return unmatched;
}

}  // namespace depack
