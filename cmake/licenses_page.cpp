// Build step: the licences page, with the full licence text of every library
// in the program and of every package whose code is shipped in the pages.
//
// Libraries come from the link probe (a program linked like Tallyhand, every
// shared library kept): `ldd` gives each file it loads, `dpkg-query -S` the
// Debian package each file belongs to, and the package's copyright file
// (/usr/share/doc/<package>/copyright) the text. Header-only libraries are
// named by one of their headers. Page packages come from the list the
// front-end build writes, with the licence file each one ships in node_modules.
// The output is rewritten only when it changes.
//
//   licenses_page --out <page.html> --template <page.html> --probe <program>
//                 [--header <file>]... [--ui-packages <list.json> --node-modules <folder>]
#include <algorithm>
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

std::string section(const Entry& e, const std::string& kind) {
    std::string out = "<section id=\"" + anchor(kind + "-" + e.name) + "\">\n<h2>" + escape_html(e.name);
    if (!e.version.empty()) out += " <small>" + escape_html(e.version) + "</small>";
    out += "</h2>\n";
    std::string about = e.about;
    if (!e.homepage.empty()) about += (about.empty() ? "" : " \u2014 ") + e.homepage;
    if (!about.empty()) out += "<p class=\"about\">" + escape_html(about) + "</p>\n";
    if (!e.note.empty()) out += "<p>" + escape_html(e.note) + "</p>\n";
    if (!e.text.empty()) out += "<pre>" + escape_html(e.text) + "</pre>\n";
    return out + "</section>\n";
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
    for (const auto& e : libraries) body += section(e, "deb");
    for (const auto& e : page_packages) body += section(e, "npm");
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
    fs::create_directories(out.parent_path(), ec);
    if (fs::exists(out) && read_all(out) == page) return 0;
    fs::path tmp = out;
    tmp += ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << page;
        if (!o) return 1;
    }
    fs::rename(tmp, out, ec);
    return ec ? 1 : 0;
}
