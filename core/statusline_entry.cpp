// The status-line entry we own: recognising our command (alone, or chained
// before the person's own), putting it in with the person's line kept as
// they wrote it, and taking it out again with theirs given back.
#include <algorithm>

#include "core/common/disk_interface.hpp"
#include "core/common/json.hpp"
#include "core/common/text.hpp"
#include "core/hooks_config.hpp"
#include "core/json_splice.hpp"
#include "core/settings_file.hpp"

namespace tallyhand::core {

namespace {

std::optional<std::string> statusline_command(const json::Value& root) {
    auto sl = root.find("statusLine");
    if (sl == root.end() || !sl->is_object()) return std::nullopt;
    auto cmd = sl->find("command");
    if (cmd == sl->end() || !cmd->is_string()) return std::nullopt;
    return cmd->get<std::string>();
}

}  // namespace

bool is_our_statusline(std::string_view command) {
    const std::string lower = text::ascii_lower(command);
    return lower.find(kProductWord) != std::string::npos && lower.find("--statusline") != std::string::npos;
}

namespace {
// Where the quoted program at the start of a status-line command ends. Our
// base command quotes the program's path, and a path may itself hold " | ",
// so the chain separator is looked for only after it. A command that does not
// start with a quote (written by hand) is taken from its start.
std::size_t quoted_program_end(std::string_view command) {
    if (command.empty() || (command[0] != '\'' && command[0] != '"')) return 0;
    std::size_t i = 0;
    // One shell word: quoted runs and backslash escapes glued together, as in
    // '/a/it'\''s/tallyhand' (the POSIX form) or "C:/Apps/x.exe" (Windows).
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') {
        const char c = command[i];
        if (c == '\'') {
            const auto close = command.find('\'', i + 1);
            if (close == std::string_view::npos) return 0;  // unbalanced: not our form
            i = close + 1;
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < command.size() && command[j] != '"') j += command[j] == '\\' ? 2 : 1;
            if (j >= command.size()) return 0;
            i = j + 1;
        } else if (c == '\\') {
            i += 2;
        } else {
            ++i;
        }
    }
    return std::min(i, command.size());
}

// Where the first " | " outside quotes lies after the program: our own words
// (a quoted data folder among them) may hold the separator too. A quote left
// open is not our form; the first separator after the program is taken then.
std::size_t chain_bar(std::string_view command) {
    const std::size_t start = quoted_program_end(command);
    for (std::size_t i = start; i < command.size();) {
        const char c = command[i];
        if (command.substr(i, 3) == " | ") return i;
        if (c == '\'') {
            const auto close = command.find('\'', i + 1);
            if (close == std::string_view::npos) return command.find(" | ", start);
            i = close + 1;
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < command.size() && command[j] != '"') j += command[j] == '\\' ? 2 : 1;
            if (j >= command.size()) return command.find(" | ", start);
            i = j + 1;
        } else {
            i += c == '\\' ? 2 : 1;
        }
    }
    return std::string_view::npos;
}
}  // namespace

ChainedStatusline chained_statusline(std::string_view command) {
    if (!is_our_statusline(command)) return {};
    auto bar = chain_bar(command);
    if (bar == std::string_view::npos) return {ChainedStatusline::Kind::OursAlone, {}};
    std::string_view rest = text::trim(command.substr(bar + 3));
    // An empty chain is no chain: restoring it would leave a blank command.
    if (rest.empty()) return {ChainedStatusline::Kind::OursAlone, {}};
    return {ChainedStatusline::Kind::OursChained, std::string(rest)};
}

namespace {

json::Ordered fresh_statusline(const std::string& command) {
    json::Ordered sl = json::Ordered::object();
    sl["command"] = command;
    sl["padding"] = 0;
    sl["type"] = "command";
    return sl;
}

std::string string_token(std::string_view text) { return json::compact(json::Ordered(std::string(text))); }

// The person's own status-line command as they spelled it in the kept
// original (escapes and spacing included), when it is the command a removal
// gives back.
std::optional<std::string> original_command_token(const disk::DiskInterface& disk, const fs::path& settings_path,
                                                  std::string_view command) {
    auto kept = settings_file::read_file(disk, original_settings_backup(settings_path));
    if (!kept) return std::nullopt;
    std::string_view body = json::strip_bom(*kept);
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos || !json::parse(body)) return std::nullopt;
    json_splice::Text text(std::move(*kept));
    auto root = text.root();
    const json_splice::Node* sl = root ? root->member("statusLine") : nullptr;
    const json_splice::Node* cmd = sl ? sl->member("command") : nullptr;
    if (!cmd) return std::nullopt;
    auto value = json::parse(text.raw(*cmd));
    if (!value || !value->is_string() || text::trim(value->get_ref<const std::string&>()) != command)
        return std::nullopt;
    return std::string(text.raw(*cmd));
}

}  // namespace

Result<bool, SettingsError> install_statusline(const disk::DiskInterface& disk, const fs::path& settings_path,
                                               const fs::path& program, const std::optional<fs::path>& data_dir) {
    using json_splice::Node;
    const std::string base = statusline_base_command(program, data_dir);
    auto loaded = settings_file::load_text(disk, settings_path);
    if (!loaded) return err(loaded.error());
    json_splice::Text text(loaded->bytes);
    std::optional<std::string> existing;
    if (!text.blank()) existing = statusline_command(*json::parse(json::strip_bom(loaded->bytes)));
    std::string previous;
    if (existing) {
        auto chain = chained_statusline(*existing);
        if (chain.kind == ChainedStatusline::Kind::NotOurs)
            previous = *existing;
        else if (chain.kind == ChainedStatusline::Kind::OursChained)
            previous = chain.chained;
    }
    const std::string_view prev_trimmed = text::trim(previous);
    const std::string command = prev_trimmed.empty() ? base + " --quiet" : base + " | " + std::string(prev_trimmed);
    if (existing && *existing == command) return false;

    auto root = text.root();
    if (!root) {
        json::Ordered whole = json::Ordered::object();
        whole["statusLine"] = fresh_statusline(command);
        text.set_whole(whole);
    } else if (const Node* sl = root->member("statusLine"); !sl) {
        text.insert_member(*root, "statusLine", fresh_statusline(command));
    } else if (sl->kind != Node::Kind::object) {
        text.replace(*sl, text.render_at(*sl, fresh_statusline(command)));
    } else {
        // The person's status line keeps exactly the keys it had: only the
        // command changes (and a type, when it had none that runs a command).
        if (const Node* cmd = sl->member("command"))
            text.replace(*cmd, string_token(command));
        else
            text.insert_member(*sl, "command", command);
        const Node now = *text.root();
        const Node& line = *now.member("statusLine");
        const Node* type = line.member("type");
        if (!type)
            text.insert_member(line, "type", "command");
        else if (text.raw(*type) != "\"command\"")
            text.replace(*type, string_token("command"));
    }
    auto backup = settings_file::commit(disk, settings_path, *loaded, text.bytes());
    if (!backup) return err(backup.error());
    return true;
}

Result<bool, SettingsError> remove_statusline(const disk::DiskInterface& disk, const fs::path& settings_path) {
    using json_splice::Node;
    auto loaded = settings_file::load_text(disk, settings_path);
    if (!loaded) return err(loaded.error());
    json_splice::Text text(loaded->bytes);
    if (text.blank()) return false;
    const auto existing = statusline_command(*json::parse(json::strip_bom(loaded->bytes)));
    if (!existing) return false;
    auto chain = chained_statusline(*existing);
    const Node root = *text.root();
    const auto index = root.member_index("statusLine");
    switch (chain.kind) {
        case ChainedStatusline::Kind::NotOurs:
            return false;
        case ChainedStatusline::Kind::OursChained:
            text.replace(
                *root.members[*index].value.member("command"),
                original_command_token(disk, settings_path, chain.chained).value_or(string_token(chain.chained)));
            break;
        case ChainedStatusline::Kind::OursAlone:
            text.remove_member(root, *index);
            break;
    }
    auto removed = settings_file::commit_removal(disk, settings_path, *loaded, std::move(text), HookChange{});
    if (!removed) return err(removed.error());
    return true;
}

}  // namespace tallyhand::core
