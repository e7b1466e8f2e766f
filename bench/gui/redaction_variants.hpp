#pragma once
// The console's four redaction passes built on each candidate engine, for the engine choice:
// std::regex, RE2 (when built with it) and PCRE2 with JIT (when built with it), each with and
// without the per-line pre-check. All take the patterns from the console itself.
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "Assets/script/Debuger.h"

#if GC_BENCH_HAVE_RE2
#include <re2/re2.h>
#endif
#if GC_BENCH_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace gc::bench {


// Splits a leading "(?i)" off a pattern: std::regex takes case-insensitivity as a flag only.
inline std::string_view stripIgnoreCase(std::string_view pattern, bool& ignoreCase) {
    ignoreCase = pattern.substr(0, 4) == "(?i)";
    return ignoreCase ? pattern.substr(4) : pattern;
}

class StdRegexRedactor {
public:
    StdRegexRedactor() {
        for (const auto& r : Base::Debuger::debugUiRedactions()) {
            bool icase = false;
            const std::string body(stripIgnoreCase(r.pattern, icase));
            auto flags = std::regex::ECMAScript;
            if (icase) flags |= std::regex::icase;
            passes_.push_back({std::regex(body, flags), r.replacement});
        }
    }
    std::string operator()(const std::string& text) const {
        if (text.empty()) return text;
        std::string s = text;
        for (const auto& p : passes_)
            s = std::regex_replace(s, p.re, p.replacement);  // the replacements hold no '$'
        return s;
    }

private:
    struct Pass {
        std::regex re;
        std::string replacement;
    };
    std::vector<Pass> passes_;
};

#if GC_BENCH_HAVE_RE2
class Re2Redactor {
public:
    explicit Re2Redactor(bool precheck) : precheck_(precheck) {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, as the console's engine sees them
        options.set_log_errors(false);
        for (const auto& r : Base::Debuger::debugUiRedactions()) {
            // RE2's \s lacks the vertical tab of the common syntax.
            std::string pattern = r.pattern;
            for (size_t at = pattern.find("\\s"); at != std::string::npos; at = pattern.find("\\s", at + 13))
                pattern.replace(at, 2, "[\\t\\n\\v\\f\\r ]");
            passes_.push_back({std::make_unique<RE2>(pattern, options), r.replacement});
        }
    }
    std::string operator()(const std::string& text) const {
        if (text.empty()) return text;
        std::string s = text;
        for (size_t i = 0; i < passes_.size(); ++i) {
            if (precheck_ && !Base::Debuger::debugUiPassMayMatch(static_cast<int>(i), s)) continue;
            RE2::GlobalReplace(&s, *passes_[i].re, passes_[i].replacement);
        }
        return s;
    }

private:
    struct Pass {
        std::unique_ptr<RE2> re;
        std::string replacement;
    };
    bool precheck_;
    std::vector<Pass> passes_;
};
#endif

#if GC_BENCH_HAVE_PCRE2
class Pcre2Redactor {
public:
    explicit Pcre2Redactor(bool precheck) : precheck_(precheck) {
        for (const auto& r : Base::Debuger::debugUiRedactions()) {
            int err = 0;
            PCRE2_SIZE at = 0;
            pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED, 0, &err, &at, nullptr);
            pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
            passes_.push_back({code, r.replacement});
        }
        data_ = pcre2_match_data_create(4, nullptr);
    }
    ~Pcre2Redactor() {
        for (auto& p : passes_) pcre2_code_free(p.code);
        pcre2_match_data_free(data_);
    }
    std::string operator()(const std::string& text) const {
        if (text.empty()) return text;
        std::string s = text, out;
        for (size_t i = 0; i < passes_.size(); ++i) {
            if (precheck_ && !Base::Debuger::debugUiPassMayMatch(static_cast<int>(i), s)) continue;
            out.clear();
            size_t from = 0;
            bool any = false;
            for (;;) {
                int rc = pcre2_jit_match(passes_[i].code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, 0, data_, nullptr);
                if (rc == PCRE2_ERROR_NOMATCH) break;
                if (rc < 0) return "[hidden]";  // a resource limit (the JIT stack): no safe output
                const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
                out.append(s, from, ov[0] - from);
                out += passes_[i].replacement;
                from = ov[1];
                any = true;
            }
            if (any) {
                out.append(s, from, std::string::npos);
                s.swap(out);
            }
        }
        return s;
    }

private:
    struct Pass {
        pcre2_code* code;
        std::string replacement;
    };
    bool precheck_;
    std::vector<Pass> passes_;
    pcre2_match_data* data_ = nullptr;
};
#endif

// 500 lines as the console shows them: time stamps, mostly plain status lines, some with a host
// name, an address, a bracketed address or a port, and a few exception lines with dotted names.
inline std::vector<std::string> TypicalLines(size_t count = 500) {
    static const char* const kinds[] = {
        "Debuger started",
        "Connecting server>SEA",
        "Connect success>SEA-IP",
        "heartbeat latency 23 ms",
        "receive package flag:HEART netId:104233 innerServerId:40372 len:8",
        "send package flag:HEART len:8",
        "channel state Connected, reconnect count 0",
        "Ping: reply time=23 ms",
        "frame size 24 within limit 65535",
        "heartbeat latency 41 ms",
        "socket connect sea-gateway.example.com:50000 timeout 5s",
        "Ping: 64 bytes from 192.0.2.10: icmp_seq=3 ttl=52 time=23.4 ms",
        "resolved [2001:db8::10]:50000 for EU",
        "close reason: remote closed, port 50000",
        "System.Net.Sockets.SocketException: Connection refused at Base.Net.KcpTcpClientSocket.Connect()",
        "version 1.2.3 build 4411",
        "Connect failed>EU",
        "receive loop ended: operation canceled",
        "heartbeat sent seq 17",
        "net id assigned 104233",
    };
    std::vector<std::string> lines;
    lines.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Plain lines four times as often as the others.
        const size_t k = (i % 5 == 4) ? 10 + (i / 5) % 10 : (i * 7) % 10;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%02zu:%02zu:%02zu.%03zu] ", (9 + i / 3600) % 24, (i / 60) % 60, i % 60, (i * 37) % 1000);
        lines.push_back(stamp + std::string(kinds[k]));
    }
    return lines;
}

}  // namespace gc::bench
