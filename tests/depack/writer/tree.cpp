// Building the tree and the inode order of an image description.
#include "tree.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace testimg {

// Empty parts are dropped, so leading, trailing and doubled slashes don't matter: "/etc//motd"
// gives "etc" and "motd", while "/" and "" give no parts, which callers take as the root. A name
// of exactly 256 bytes still passes.
static std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "." || part == "..") throw std::runtime_error("path '" + path + "' holds . or ..");
        if (part.size() > 256) throw std::runtime_error("name longer than 256 bytes in '" + path + "'");
        if (!part.empty()) parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// Finds or makes the child `name` of directory node `dir`.
static int child_node(image_tree& t, std::map<std::pair<int, std::string>, int>& index, int dir,
                      const std::string& name) {
    auto key = std::make_pair(dir, name);
    auto it = index.find(key);
    if (it != index.end()) return it->second;
    tree_node n;
    n.name = name;
    n.parent = dir;
    // push_back may move the whole vector, so nodes are named by index and the parent is looked up
    // again afterwards; a tree_node reference held across this call could dangle.
    t.nodes.push_back(n);
    int id = static_cast<int>(t.nodes.size()) - 1;
    t.nodes[dir].children.push_back(id);
    index[key] = id;
    return id;
}

// Places the inodes depth first in listing order: a directory's entries,
// each subdirectory's whole contents first, then the directory itself. An
// explicit stack, so that a description of any depth can be written.
static void walk(image_tree& t, std::vector<bool>& placed) {
    // `next` is the child to visit when the walk comes back to `dir`.
    struct level {
        int dir;
        size_t next;
    };
    std::vector<level> stack{{0, 0}};
    while (!stack.empty()) {
        level& l = stack.back();
        const tree_node& d = t.nodes[l.dir];
        if (l.next == d.children.size()) {
            placed[l.dir] = true;
            t.order.push_back(l.dir);
            stack.pop_back();
            continue;
        }
        // `next` advances before any push, since push_back can invalidate `l`; the loop then
        // fetches the top of the stack afresh.
        int c = d.children[l.next++];
        // Descending here would never end for a dirlink that points at one of its own ancestors.
        if (t.nodes[c].dir_link) continue;  // its directory is placed where it stands
        if (t.nodes[c].type == entry_type::directory) {
            stack.push_back({c, 0});
            continue;
        }
        // A hard-linked inode takes its place at the first of its names the walk reaches, even if
        // that is a link rather than the entry itself; `placed` keeps later names from adding it
        // again.
        int o = t.nodes[c].owner;
        if (!placed[o]) {
            placed[o] = true;
            t.order.push_back(o);
        }
    }
}

// Node 0 is the root, and directories that appear only inside a path are made on the way. For /a/x
// and /b, both files, the order is x, a, b, root, numbered 1 to 4.
image_tree build_tree(const image_spec& spec) {
    image_tree t;
    t.nodes.push_back(tree_node{});
    std::map<std::pair<int, std::string>, int> index;
    for (size_t i = 0; i < spec.entries.size(); i++) {
        const entry& e = spec.entries[i];
        auto parts = split_path(e.path);
        int node = 0;
        for (size_t k = 0; k < parts.size(); k++) {
            if (t.nodes[node].type != entry_type::directory)
                throw std::runtime_error("'" + e.path + "' lies under something that is not a directory");
            node = child_node(t, index, node, parts[k]);
        }
        tree_node& n = t.nodes[node];
        // A directory implied by an earlier path has no entry yet, so "file /a/x" followed by "dir
        // /a" is accepted; a second description of /a is not.
        if (n.entry_index >= 0) throw std::runtime_error("'" + e.path + "' is described twice");
        if (node == 0 && e.type != entry_type::directory)
            throw std::runtime_error("the root must be a directory");
        if (!n.children.empty() && e.type != entry_type::directory)
            throw std::runtime_error("'" + e.path + "' has entries under it but is not a directory");
        n.entry_index = static_cast<int>(i);
        n.type = e.type;
        n.dir_link = e.type == entry_type::hardlink && e.directory_link;
        t.node_of_entry.push_back(node);
    }

    // Hard links share the inode of the entry they name (following links).
    for (size_t id = 0; id < t.nodes.size(); id++) {
        int at = static_cast<int>(id);
        for (size_t hops = 0; t.nodes[at].type == entry_type::hardlink; hops++) {
            // A chain without repeats can't have more links than there are nodes, so a higher
            // count proves a loop.
            if (hops > t.nodes.size()) throw std::runtime_error("hard links form a loop");
            const entry& e = spec.entries[t.nodes[at].entry_index];
            int next = 0;
            for (const auto& part : split_path(e.target)) {
                // The index knows only real parents, so a target path that passes through a
                // dirlink counts as missing.
                auto it = index.find({next, part});
                if (it == index.end()) throw std::runtime_error("hard link '" + e.path + "' names a missing entry");
                next = it->second;
            }
            at = next;
        }
        // Plain hard links must end at a non-directory and dirlinks at a directory; either
        // mismatch throws.
        bool to_directory = at != static_cast<int>(id) && t.nodes[at].type == entry_type::directory;
        if (to_directory != t.nodes[id].dir_link)
            throw std::runtime_error(to_directory ? "hard link to a directory"
                                                  : "dirlink '" + spec.entries[t.nodes[id].entry_index].path +
                                                        "' does not name a directory");
        t.nodes[id].owner = at;
    }
    for (size_t id = 0; id < t.nodes.size(); id++) {
        // Each extra name adds one to the owner's count, but dirlinks add nothing. A directory
        // gets 2 plus one per immediate subdirectory, so a root holding two directories ends with
        // 4.
        if (t.nodes[id].owner != static_cast<int>(id) && !t.nodes[id].dir_link) t.nodes[t.nodes[id].owner].nlink++;
        if (t.nodes[id].type == entry_type::directory) t.nodes[id].nlink = 2;
    }
    for (size_t id = 1; id < t.nodes.size(); id++)
        if (t.nodes[id].type == entry_type::directory) t.nodes[t.nodes[id].parent].nlink++;

    if (!spec.opts.keep_order)
        for (auto& n : t.nodes)
            std::sort(n.children.begin(), n.children.end(),
                      [&](int a, int b) { return t.nodes[a].name < t.nodes[b].name; });

    // Children must be in their final order by now, because the walk turns listing order into
    // inode numbers.
    std::vector<bool> placed(t.nodes.size(), false);
    walk(t, placed);
    // Numbers start at 1 and the root, placed last, gets the highest. Link nodes aren't in
    // `order`; their inode number is found through `owner`.
    for (size_t k = 0; k < t.order.size(); k++) t.nodes[t.order[k]].number = static_cast<uint32_t>(k + 1);
    return t;
}

}  // namespace testimg
