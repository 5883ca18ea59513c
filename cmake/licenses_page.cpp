// Build step: the licences page, listing every library in the program and
// every package whose code is shipped in the pages, each linked to its full
// licence text. The texts are pages of their own in `licenses/` beside it,
// named by their content, so the list opens at once and a text shared by
// several packages is stored once.
//
// Libraries come from the link probe (a program linked like Tallyhand, every
// shared library kept): `ldd` gives each file it loads, `dpkg-query -S` the
// Debian package each file belongs to, and the package's copyright file
// (/usr/share/doc/<package>/copyright) the text. Header-only libraries are
// named by one of their headers. Page packages come from the list the
// front-end build writes, with the licence file each one ships in node_modules.
// Each output file is rewritten only when it changes; text pages no entry
// links any more are removed.
//
//   licenses_page --out <page.html> --template <page.html> --probe <program>
//                 [--header <file>]... [--ui-packages <list.json> --node-modules <folder>]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Standard output of a command; stderr is discarded.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string escape_html(const std::string& s) {
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string anchor(const std::string& name) {
    std::string out = "lic-";
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return out;
}

// The files a program loads, by `ldd`.
std::vector<fs::path> loaded_files(const fs::path& program) {
    std::vector<fs::path> out;
    for (const auto& line : lines(run("ldd " + quote(program.string())))) {
        // "\tlibx.so.1 => /usr/lib/.../libx.so.1 (0x...)" or "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
        auto at = line.find('/');
        if (at == std::string::npos) continue;
        auto end = line.find(" (", at);
        out.emplace_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

// The other spellings of a path under a merged /usr, where the package
// database may hold either.
std::vector<std::string> spellings(const fs::path& file) {
    std::set<std::string> out;
    std::error_code ec;
    for (const fs::path& p : {file, fs::canonical(file, ec)}) {
        if (p.empty()) continue;
        const std::string s = p.string();
        out.insert(s);
        if (s.rfind("/usr/", 0) == 0)
            out.insert(s.substr(4));
        else {
            // Appended, not `"/usr" + s`: g++ 12 reports a false overlap
            // (-Wrestrict) for that form in optimised builds.
            std::string with_usr = "/usr";
            with_usr += s;
            out.insert(with_usr);
        }
    }
    return {out.begin(), out.end()};
}

// Debian packages owning the files (one per file; the first one named).
std::set<std::string> owning_packages(const std::vector<fs::path>& files, std::vector<std::string>& unowned) {
    std::set<std::string> packages;
    for (const auto& f : files) {
        std::string cmd = "dpkg-query -S";
        for (const auto& s : spellings(f)) {
            cmd += ' ';
            cmd += quote(s);
        }
        std::optional<std::string> found;
        for (const auto& line : lines(run(cmd))) {
            const auto colon = line.find(": ");
            if (colon == std::string::npos || line.rfind("diversion", 0) == 0) continue;
            std::string pkg = line.substr(0, colon);
            pkg = pkg.substr(0, pkg.find(','));
            pkg = pkg.substr(0, pkg.find(':'));
            found = pkg;
            break;
        }
        if (found)
            packages.insert(*found);
        else
            unowned.push_back(f.string());
    }
    return packages;
}

struct Entry {
    std::string name, version, about, homepage, text, note;
};

Entry debian_entry(const std::string& package) {
    Entry e;
    e.name = package;
    const auto fields =
        lines(run("dpkg-query -W -f='${Version}\\n${binary:Summary}\\n${Homepage}\\n' " + quote(package)));
    if (fields.size() > 0) e.version = fields[0];
    if (fields.size() > 1) e.about = fields[1];
    if (fields.size() > 2) e.homepage = fields[2];
    const fs::path copyright = fs::path("/usr/share/doc") / package / "copyright";
    std::error_code ec;
    if (fs::is_regular_file(copyright, ec))
        e.text = read_all(copyright);
    else
        e.note = "This computer has no copyright file for this package (" + copyright.string() + ").";
    return e;
}

Entry npm_entry(const fs::path& node_modules, const std::string& name) {
    Entry e;
    e.name = name;
    const fs::path dir = node_modules / name;
    auto manifest = nlohmann::json::parse(read_all(dir / "package.json"), nullptr, false);
    if (manifest.is_object()) {
        e.version = manifest.value("version", "");
        e.about = manifest.value("description", "");
        if (manifest.contains("homepage") && manifest["homepage"].is_string()) e.homepage = manifest["homepage"];
        if (manifest.contains("license") && manifest["license"].is_string())
            e.about += (e.about.empty() ? "" : " ") + std::string("(") + manifest["license"].get<std::string>() + ")";
    }
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string lower = it->path().filename().string();
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if ((lower.rfind("license", 0) == 0 || lower.rfind("licence", 0) == 0) && it->is_regular_file())
            candidates.push_back(it->path());
    }
    std::sort(candidates.begin(), candidates.end());
    if (!candidates.empty())
        e.text = read_all(candidates.front());
    else
        e.note = "The package ships no licence file.";
    return e;
}

// A stable name for a licence text: FNV-1a over its bytes. Not a secret,
// only a file name; two different texts that met on one name would get a
// suffix (see text_pages).
std::string digest(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// The licence texts, each once: text -> file name under `licenses/`, and the
// names of the entries that use it.
struct TextPages {
    std::map<std::string, std::string> file_of;
    std::map<std::string, std::vector<std::string>> users;
    std::set<std::string> taken;

    const std::string& add(const std::string& text, const std::string& user) {
        auto it = file_of.find(text);
        if (it == file_of.end()) {
            std::string name = digest(text);
            for (int n = 2; taken.count(name + ".html"); ++n) name = digest(text) + "-" + std::to_string(n);
            taken.insert(name + ".html");
            it = file_of.emplace(text, name + ".html").first;
        }
        users[text].push_back(user);
        return it->second;
    }
};

std::string size_text(std::size_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    return std::to_string((bytes + 512) / 1024) + " KB";
}

std::string section(const Entry& e, const std::string& kind, TextPages& texts) {
    std::string out = "<section id=\"" + anchor(kind + "-" + e.name) + "\">\n<h2>" + escape_html(e.name);
    if (!e.version.empty()) out += " <small>" + escape_html(e.version) + "</small>";
    out += "</h2>\n";
    std::string about = e.about;
    if (!e.homepage.empty()) about += (about.empty() ? "" : " \u2014 ") + e.homepage;
    if (!about.empty()) out += "<p class=\"about\">" + escape_html(about) + "</p>\n";
    if (!e.note.empty()) out += "<p>" + escape_html(e.note) + "</p>\n";
    if (!e.text.empty()) {
        const std::string& file = texts.add(e.text, e.name);
        out += "<p><a href=\"licenses/" + file + "\">Licence text</a> <small>(" + size_text(e.text.size()) +
               ")</small></p>\n";
    }
    return out + "</section>\n";
}

// One licence text as a page of its own, in the list page's style.
std::string text_page(const std::string& head, const std::string& text, const std::vector<std::string>& users) {
    std::string names;
    for (const auto& u : users) names += (names.empty() ? "" : ", ") + u;
    return head + "<body>\n<p><a href=\"../licenses.html\">\u2190 All licences</a></p>\n<h1>" + escape_html(names) +
           "</h1>\n<pre class=\"whole\">" + escape_html(text) + "</pre>\n</body>\n</html>\n";
}

// Writes `bytes` to `path` unless it already holds them; false on failure.
bool write_if_changed(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    if (fs::exists(path, ec) && read_all(path) == bytes) return true;
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << bytes;
        if (!o) return false;
    }
    fs::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path out, page_template, probe, ui_packages, node_modules;
    std::vector<fs::path> headers;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const fs::path value = argv[i + 1];
        if (flag == "--out")
            out = value;
        else if (flag == "--template")
            page_template = value;
        else if (flag == "--probe")
            probe = value;
        else if (flag == "--header")
            headers.push_back(value);
        else if (flag == "--ui-packages")
            ui_packages = value;
        else if (flag == "--node-modules")
            node_modules = value;
        else {
            std::fprintf(stderr, "licenses_page: unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (out.empty() || page_template.empty() || probe.empty()) {
        std::fprintf(stderr, "usage: licenses_page --out <html> --template <html> --probe <program> ...\n");
        return 2;
    }

    std::vector<fs::path> files = loaded_files(probe);
    if (files.empty()) {
        std::fprintf(stderr, "licenses_page: ldd named no library of %s\n", probe.c_str());
        return 1;
    }
    files.insert(files.end(), headers.begin(), headers.end());
    std::vector<std::string> unowned;
    const auto packages = owning_packages(files, unowned);

    // Packages that share one copyright file (the compiler's runtime
    // libraries, say) share one section.
    std::vector<Entry> libraries;
    std::map<fs::path, std::size_t> by_file;
    for (const auto& p : packages) {
        std::error_code ec;
        const fs::path file = fs::canonical(fs::path("/usr/share/doc") / p / "copyright", ec);
        if (!ec) {
            if (auto it = by_file.find(file); it != by_file.end()) {
                libraries[it->second].name += ", " + p;
                continue;
            }
            by_file.emplace(file, libraries.size());
        }
        libraries.push_back(debian_entry(p));
    }
    std::vector<Entry> page_packages;
    if (!ui_packages.empty()) {
        auto names = nlohmann::json::parse(read_all(ui_packages), nullptr, false);
        if (names.is_array())
            for (const auto& n : names)
                if (n.is_string()) page_packages.push_back(npm_entry(node_modules, n.get<std::string>()));
    }

    std::string body = "<nav>\n<h2>Libraries in the program</h2>\n<ul>\n";
    for (const auto& e : libraries)
        body += "<li><a href=\"#" + anchor("deb-" + e.name) + "\">" + escape_html(e.name) + "</a></li>\n";
    body += "</ul>\n";
    if (!page_packages.empty()) {
        body += "<h2>Packages in the pages</h2>\n<ul>\n";
        for (const auto& e : page_packages)
            body += "<li><a href=\"#" + anchor("npm-" + e.name) + "\">" + escape_html(e.name) + "</a></li>\n";
        body += "</ul>\n";
    }
    body += "</nav>\n";
    TextPages texts;
    for (const auto& e : libraries) body += section(e, "deb", texts);
    for (const auto& e : page_packages) body += section(e, "npm", texts);
    if (!unowned.empty()) {
        body += "<section>\n<h2>Files of no installed package</h2>\n<ul>\n";
        for (const auto& f : unowned) body += "<li>" + escape_html(f) + "</li>\n";
        body += "</ul>\n</section>\n";
    }

    std::string page = read_all(page_template);
    const std::string marker = "<!-- LICENSES -->";
    const auto at = page.find(marker);
    if (at == std::string::npos) {
        std::fprintf(stderr, "licenses_page: %s has no %s marker\n", page_template.c_str(), marker.c_str());
        return 1;
    }
    page.replace(at, marker.size(), body);

    std::error_code ec;
    const fs::path text_dir = out.parent_path() / "licenses";
    fs::create_directories(text_dir, ec);
    // The text pages share the list's head (its styles), with the texts shown whole.
    const auto body_at = page.find("<body>");
    if (body_at == std::string::npos) {
        std::fprintf(stderr, "licenses_page: %s has no <body>\n", page_template.c_str());
        return 1;
    }
    std::string head = page.substr(0, body_at);
    if (const auto style_end = head.find("</style>"); style_end != std::string::npos)
        head.insert(style_end, "      pre.whole { max-height: none; }\n    ");
    std::set<std::string> written;
    for (const auto& [text, file] : texts.file_of) {
        if (!write_if_changed(text_dir / file, text_page(head, text, texts.users[text]))) return 1;
        written.insert(file);
    }
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(text_dir, ec), end; !ec && it != end; it.increment(ec))
        if (!written.count(it->path().filename().string())) stale.push_back(it->path());
    for (const auto& p : stale) fs::remove(p, ec);
    return write_if_changed(out, page) ? 0 : 1;
}
