// The selection tree: adding names, reading -ef files, and matching entries.
#include "extract/selection.h"

#include <fnmatch.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "extract/globals.h"
#include "extract/progress.h"

namespace depack {

namespace {

[[noreturn]] void paths_out_of_memory() { report_fatal("failed to allocate paths\n"); }

}  // namespace

path_node::~path_node() {
    for (path_item& item : items) free_path(item.children);
}

const char* get_component(const char* text, std::string& component) {
    while (*text == '/') text++;
    const char* end = text;
    while (*end != '\0' && *end != '/') end++;
    component.assign(text, end - text);
    return end;
}

path_node* add_path(path_node* node, const char* name, const char* whole) {
    try {
        std::string component;
        const char* rest = get_component(name, component);
        if (node == nullptr) node = new path_node;

        for (path_item& item : node->items) {
            if (item.name != component) continue;
            if (item.children == nullptr) return node;  // already selects everything below
            if (*rest == '\0') {                         // now select the whole item
                free_path(item.children);
                item.children = nullptr;
                return node;
            }
            item.children = add_path(item.children, rest, whole);
            return node;
        }

        path_item item;
        item.name = component;
        if (use_regex) {
            std::unique_ptr<regex_t, regex_free> pattern(new regex_t);
            int error = regcomp(pattern.get(), component.c_str(), REG_EXTENDED | REG_NOSUB);
            if (error != 0) {
                char text[1024];
                regerror(error, pattern.get(), text, sizeof(text));
                delete pattern.release();  // nothing compiled to free
                report_fatal("invalid regex %s in export %s, because %s\n", component.c_str(),
                             whole, text);
            }
            item.pattern = std::move(pattern);
        }
        if (*rest != '\0') item.children = add_path(nullptr, rest, whole);
        node->items.push_back(std::move(item));
        return node;
    } catch (const std::bad_alloc&) {
        paths_out_of_memory();
    }
}

void free_path(path_node* node) { delete node; }

// Names are whole lines: after each name every white-space character is
// skipped, so blank lines vanish and later lines lose their leading blanks,
// while blanks at the end of a line stay part of the name. A line may be of
// any length.
path_node* process_extract_files(path_node* node, const char* file) {
    FILE* in = fopen(file, "r");
    if (in == nullptr) report_fatal("Could not open %s, because %s\n", file, strerror(errno));
    try {
        std::string name;
        int c = getc(in);
        while (c != EOF) {
            name.clear();
            while (c != EOF && c != '\n') {
                name.push_back(static_cast<char>(c));
                c = getc(in);
            }
            if (!name.empty()) node = add_path(node, name.c_str(), name.c_str());
            while (c != EOF && isspace(c)) c = getc(in);
        }
    } catch (const std::bad_alloc&) {
        paths_out_of_memory();
    }
    fclose(in);
    return node;
}

subdir_list* init_subdir() {
    subdir_list* list = new (std::nothrow) subdir_list;
    if (list == nullptr) paths_out_of_memory();
    return list;
}

subdir_list* add_subdir(subdir_list* list, path_node* node) {
    try {
        list->nodes.push_back(node);
    } catch (const std::bad_alloc&) {
        paths_out_of_memory();
    }
    return list;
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
    for (path_node* node : list->nodes) {
        for (const path_item& item : node->items) {
            if (!item_matches(item, name)) continue;
            if (item.children == nullptr) {  // the entry and everything below
                free_subdir(below);
                return 1;
            }
            if (below == nullptr) below = init_subdir();
            add_subdir(below, item.children);
        }
    }
    *out = below;
    return below != nullptr;
}

}  // namespace depack
