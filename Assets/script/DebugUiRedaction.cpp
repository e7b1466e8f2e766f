// The console's draw-time redaction of host names, addresses and ports (see DebugUiRedaction.h).
#include <memory>

#include <re2/re2.h>

#include "Assets/script/DebugUiRedaction.h"
#include "Engine/core/log.hpp"
#include "Engine/host/services.hpp"

namespace Base {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A label character, a dot, and the first two letters of one of the twelve endings.
bool mayHaveHost(std::string_view s) {
    for (size_t i = 1; i + 2 < s.size(); ++i) {
        if (s[i] != '.' || !isAlnum(s[i - 1])) continue;
        const char a = lower(s[i + 1]), b = lower(s[i + 2]);
        switch (a) {
            case 'c': if (b == 'o' || b == 'n') return true; break;
            case 'n': if (b == 'e') return true; break;
            case 'o': if (b == 'r') return true; break;
            case 'i': if (b == 'o') return true; break;
            case 'u': if (b == 's' || b == 'k') return true; break;
            case 'j': if (b == 'p') return true; break;
            case 'k': if (b == 'r') return true; break;
            case 'd': if (b == 'e') return true; break;
            case 'a': if (b == 'p') return true; break;
            default: break;
        }
    }
    return false;
}

// Three dots with a digit on each side. A time stamp has one.
bool mayHaveIPv4(std::string_view s) {
    int dots = 0;
    for (size_t i = 1; i + 1 < s.size(); ++i)
        if (s[i] == '.' && isDigit(s[i - 1]) && isDigit(s[i + 1]) && ++dots == 3) return true;
    return false;
}

// A colon and a digit after a name (letters, digits, '-', '_', '.') that has a dot or ends in
// "localhost".
bool mayHaveHostWithPort(std::string_view s) {
    for (size_t i = s.find(':'); i != std::string_view::npos; i = s.find(':', i + 1)) {
        if (i + 1 >= s.size() || !isDigit(s[i + 1])) continue;
        size_t start = i;
        while (start > 0 && (isAlnum(s[start - 1]) || s[start - 1] == '-' || s[start - 1] == '_' || s[start - 1] == '.'))
            --start;
        const std::string_view name = s.substr(start, i - start);
        if (name.find('.') != std::string_view::npos) return true;
        if (name.size() >= 9) {
            const std::string_view end = name.substr(name.size() - 9);
            bool localhost = true;
            for (size_t k = 0; k < 9; ++k) localhost = localhost && lower(end[k]) == "localhost"[k];
            if (localhost) return true;
        }
    }
    return false;
}

// "::", or seven colons (all eight groups written out).
bool mayHaveBareIPv6(std::string_view s) {
    if (s.find("::") != std::string_view::npos) return true;
    size_t colons = 0;
    for (char c : s) colons += c == ':';
    return colons >= 7;
}

// '[', one or more hexadecimal digits or colons, ']'.
bool mayHaveBracketed(std::string_view s) {
    for (size_t i = s.find('['); i != std::string_view::npos; i = s.find('[', i + 1)) {
        size_t j = i + 1;
        while (j < s.size() && (isHex(s[j]) || s[j] == ':')) ++j;
        if (j > i + 1 && j < s.size() && s[j] == ']') return true;
    }
    return false;
}

// "port" in any case, blanks, an optional ':' or '=', blanks, a digit.
bool mayHavePort(std::string_view s) {
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (lower(s[i]) != 'p' || lower(s[i + 1]) != 'o' || lower(s[i + 2]) != 'r' || lower(s[i + 3]) != 't') continue;
        size_t j = i + 4;
        while (j < s.size() && isBlank(s[j])) ++j;
        if (j < s.size() && (s[j] == ':' || s[j] == '=')) ++j;
        while (j < s.size() && isBlank(s[j])) ++j;
        if (j < s.size() && isDigit(s[j])) return true;
    }
    return false;
}

// The compiled passes. RE2 over bytes (Latin-1): ASCII classes, case folding and word boundaries,
// and matching in time linear in the text, however it backtracks in other engines (a long
// dotted stack trace costs a backtracking engine quadratic time).
class Redactor {
public:
    Redactor() {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        for (const auto& r : DebugUiRedaction::debugUiRedactions()) {
            auto re = std::make_unique<RE2>(commonSyntax(r.pattern), options);
            if (!re->ok()) {
                eng::host::Get().WriteLog(eng::LogType::Error, "redaction pattern does not compile: " + re->error());
                re.reset();
            }
            passes_.push_back(Pass{std::move(re), r.replacement});
        }
    }

    std::string Run(const std::string& text) const {
        std::string s = text;
        for (size_t i = 0; i < passes_.size(); ++i) {
            if (!DebugUiRedaction::debugUiPassMayMatch(static_cast<int>(i), s)) continue;
            const Pass& pass = passes_[i];
            // Without its pattern a pass cannot vouch for the text: show none of it.
            if (!pass.re) return "[hidden]";
            RE2::GlobalReplace(&s, *pass.re, pass.replacement);  // the replacements hold no backslash
        }
        return s;
    }

private:
    // RE2's \s leaves out the vertical tab that \s means in the common syntax; spell it out.
    static std::string commonSyntax(std::string pattern) {
        constexpr std::string_view blank = R"([\t\n\v\f\r ])";
        for (size_t at = pattern.find(R"(\s)"); at != std::string::npos; at = pattern.find(R"(\s)", at + blank.size()))
            pattern.replace(at, 2, blank);
        return pattern;
    }
    struct Pass {
        std::unique_ptr<RE2> re;
        const char* replacement;
    };
    std::vector<Pass> passes_;
};

const Redactor& redactor() {
    static const Redactor instance;
    return instance;
}

}  // namespace

// The four passes of the window's redaction rules run in their order, with their texts; three
// more hide what those rules let through, with the same texts: a host with a port whatever its
// ending, its labels with '_' too as --endpoint takes them ("gw_1.internal:50000"; first, so that
// "gw.example.com.internal:50000" is hidden whole), an IPv4 address glued
// to a word ("_10.0.0.1", after the rule that needs word boundaries), and an IPv6 address without
// brackets (after the bracketed rule). The IPv6 forms need "::" or all eight groups, so that a
// time of day never matches; "\B::" only after a character that is not part of a word, so that
// "std::dec" stays.
const std::vector<DebugUiRedaction::UiRedaction>& DebugUiRedaction::debugUiRedactions() {
    static const std::vector<UiRedaction> passes{
        {R"((?i)\b(?:[a-z][a-z0-9+\-.]*://)?(?:(?:[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9_])?\.)+[a-z_](?:[a-z0-9_-]{0,61}[a-z0-9_])?|localhost):\d{1,5}\b)",
         "[host]"},
        {R"((?i)\b(?:[a-z][a-z0-9+\-.]*://)?(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:com|net|org|cn|io|co|us|uk|jp|kr|dev|app)(?::\d{1,5})?\b)",
         "[host]"},
        {R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?\b)", "[ip]"},
        {R"((?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?)", "[ip]"},
        {R"(\[[0-9a-fA-F:]+\](?::\d{1,5})?)", "[ip]"},
        {R"((?i)\b(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}\b|\b(?:[0-9a-f]{1,4}:){1,7}(?::[0-9a-f]{1,4}){1,7}\b|\b(?:[0-9a-f]{1,4}:){1,7}:\B|\B::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}\b)",
         "[ip]"},
        {R"((?i)\bport\s*[:=]?\s*\d{1,5}\b)", "port [hidden]"},
    };
    return passes;
}

bool DebugUiRedaction::debugUiPassMayMatch(int pass, std::string_view text) {
    switch (pass) {
        case 0: return mayHaveHostWithPort(text);
        case 1: return mayHaveHost(text);
        case 2:
        case 3: return mayHaveIPv4(text);
        case 4: return mayHaveBracketed(text);
        case 5: return mayHaveBareIPv6(text);
        case 6: return mayHavePort(text);
        default: return true;
    }
}

std::string DebugUiRedaction::sanitizeDebugUiText(const std::string& text) {
    if (text.empty()) return text;
    return redactor().Run(text);
}

}  // namespace Base
