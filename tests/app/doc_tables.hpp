#pragma once
// Reading the hand-written documentation for the tests that compare it with the code's tables:
// a file of the source tree, the rows of one Markdown table, the code spans of a text, and what
// one set of names lacks against another. GC_SOURCE_DIR is the source tree.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace doctables {

// The file at `relative` under the source tree; empty when it cannot be read.
inline std::string ReadSourceFile(const std::string& relative) {
    std::ifstream in(std::string(GC_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string Trim(const std::string& s) {
    const auto from = s.find_first_not_of(" \t");
    if (from == std::string::npos) return {};
    return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

// The body rows of the first Markdown table whose header row begins with `header` ("| Key |"),
// each as its trimmed cells (an escaped "\|" stays inside its cell); none when there is no such
// table.
inline std::vector<std::vector<std::string>> MarkdownTable(const std::string& text, const std::string& header) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (!inTable) {
            inTable = line.rfind(header, 0) == 0;
            continue;
        }
        if (line.empty() || line[0] != '|') break;
        if (line.find("---") != std::string::npos && line.find_first_not_of("|-: ") == std::string::npos) continue;
        std::vector<std::string> cells;
        std::string cell;
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
                cell += '|';
                ++i;
            } else if (line[i] == '|') {
                cells.push_back(Trim(cell));
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

// The texts between pairs of backticks, in order.
inline std::vector<std::string> CodeSpans(const std::string& text) {
    std::vector<std::string> spans;
    for (auto open = text.find('`'); open != std::string::npos;) {
        const auto close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        spans.push_back(text.substr(open + 1, close - open - 1));
        open = text.find('`', close + 1);
    }
    return spans;
}

// "a, b" of the names in `of` that `in` lacks, empty when none.
inline std::string Lacking(const std::set<std::string>& of, const std::set<std::string>& in) {
    std::vector<std::string> missing;
    std::set_difference(of.begin(), of.end(), in.begin(), in.end(), std::back_inserter(missing));
    std::string out;
    for (const auto& m : missing) out += (out.empty() ? "" : ", ") + m;
    return out;
}

}  // namespace doctables
