#include "text_diff.h"

#include <algorithm>
#include <cstring>

namespace morl::entity {

namespace {

enum class Op : char { keep, remove, add };

// The lines of text, each with its line feed when it has one, so that a last line without one
// differs from the same line with one.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

// A shortest edit that turns a into b (Myers' search over the edit graph), or false when it
// takes more than maxEdits: the search keeps one row of furthest points per edit, so its
// memory grows with the square of the edits.
bool shortestEdit(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                  int maxEdits, std::vector<Op>& ops) {
    const int n = static_cast<int>(a.size());
    const int m = static_cast<int>(b.size());
    const int offset = n + m + 1;
    std::vector<int> v(static_cast<std::size_t>(2 * offset + 1), 0);
    auto at = [&](int k) -> int& { return v[static_cast<std::size_t>(k + offset)]; };
    std::vector<std::vector<int>> rows; // row d: the furthest x for k from -d to d
    int edits = -1;
    for (int d = 0; d <= maxEdits && edits < 0; ++d) {
        for (int k = -d; k <= d; k += 2) {
            int x = k == -d || (k != d && at(k - 1) < at(k + 1)) ? at(k + 1) : at(k - 1) + 1;
            int y = x - k;
            while (x < n && y < m &&
                   a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)])
                ++x, ++y;
            at(k) = x;
            if (x >= n && y >= m)
                edits = d;
        }
        rows.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    }
    if (edits < 0)
        return false;
    int x = n, y = m;
    for (int d = edits; d > 0; --d) {
        const std::vector<int>& row = rows[static_cast<std::size_t>(d - 1)];
        auto prev = [&](int k) { return row[static_cast<std::size_t>(k + d - 1)]; };
        int k = x - y;
        int prevK = k == -d || (k != d && prev(k - 1) < prev(k + 1)) ? k + 1 : k - 1;
        int prevX = prev(prevK);
        int prevY = prevX - prevK;
        for (; x > prevX && y > prevY; --x, --y)
            ops.push_back(Op::keep);
        ops.push_back(x == prevX ? Op::add : Op::remove);
        x = prevX;
        y = prevY;
    }
    for (; x > 0 && y > 0; --x, --y)
        ops.push_back(Op::keep);
    std::reverse(ops.begin(), ops.end());
    return true;
}

// "start,count" of a hunk, as diff(1) writes it: the count left out when it is 1, and the
// line before it given when the range is empty.
std::string range(std::size_t consumed, std::size_t count) {
    if (count == 1)
        return std::to_string(consumed + 1);
    return std::to_string(count == 0 ? consumed : consumed + 1) + "," + std::to_string(count);
}

class Writer {
public:
    Writer(TextDiff& diff, const DiffLimits& limits) : diff_(diff), limits_(limits) {}
    // Adds a line unless the limits are reached; false once they are.
    bool add(std::string line) {
        if (diff_.cut)
            return false;
        if (line.size() > limits_.lineBytes) {
            std::size_t rest = line.size() - limits_.lineBytes;
            line.resize(limits_.lineBytes);
            line += " ... (" + std::to_string(rest) + " more bytes)";
        }
        if (diff_.lines.size() + 1 > limits_.lines || bytes_ + line.size() + 1 > limits_.bytes) {
            diff_.cut = true;
            return false;
        }
        bytes_ += line.size() + 1;
        diff_.lines.push_back(std::move(line));
        return true;
    }
    // A line of the text with its mark; the note diff(1) adds after a line without a line feed.
    bool addText(char mark, std::string_view text) {
        bool ended = !text.empty() && text.back() == '\n';
        if (ended)
            text.remove_suffix(1);
        if (!add(mark + std::string(text)))
            return false;
        return ended || add("\\ No newline at end of file");
    }

private:
    TextDiff& diff_;
    const DiffLimits& limits_;
    std::size_t bytes_ = 0;
};

} // namespace

bool looksBinary(std::string_view text) {
    return std::memchr(text.data(), '\0', std::min<std::size_t>(text.size(), 8000)) != nullptr;
}

TextDiff unifiedDiff(std::string_view before, std::string_view after, std::string_view beforeName,
                     std::string_view afterName, const DiffLimits& limits) {
    TextDiff diff;
    if (before == after)
        return diff;
    std::vector<std::string_view> a = splitLines(before);
    std::vector<std::string_view> b = splitLines(after);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head])
        ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    std::vector<std::string_view> middleA(a.begin() + static_cast<long>(head),
                                          a.end() - static_cast<long>(tail));
    std::vector<std::string_view> middleB(b.begin() + static_cast<long>(head),
                                          b.end() - static_cast<long>(tail));
    std::vector<Op> ops(head, Op::keep);
    // Each edit of the search costs a pass over up to every line; beyond the work it may take,
    // or a thousand edits, the middle is shown removed and added whole.
    std::size_t size = middleA.size() + middleB.size();
    int maxEdits = static_cast<int>(
        std::min<std::size_t>({size, limits.work / (size + 1), static_cast<std::size_t>(1000)}));
    std::vector<Op> middle;
    if (!shortestEdit(middleA, middleB, maxEdits, middle)) {
        middle.assign(middleA.size(), Op::remove);
        middle.insert(middle.end(), middleB.size(), Op::add);
    }
    ops.insert(ops.end(), middle.begin(), middle.end());
    ops.insert(ops.end(), tail, Op::keep);

    Writer out(diff, limits);
    out.add("--- " + std::string(beforeName));
    out.add("+++ " + std::string(afterName));
    // Where each op stands in both texts.
    std::vector<std::size_t> inA(ops.size() + 1), inB(ops.size() + 1);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        inA[i + 1] = inA[i] + (ops[i] != Op::add ? 1 : 0);
        inB[i + 1] = inB[i] + (ops[i] != Op::remove ? 1 : 0);
    }
    const std::size_t context = limits.context;
    std::size_t i = 0;
    while (i < ops.size()) {
        while (i < ops.size() && ops[i] == Op::keep)
            ++i;
        if (i == ops.size())
            break;
        // A hunk: from context lines before this change to context lines after the last
        // change that lies closer than twice the context to the one before it.
        std::size_t start = i > context ? i - context : 0;
        std::size_t last = i;
        for (std::size_t j = i; j < ops.size() && j <= last + 2 * context; ++j)
            if (ops[j] != Op::keep)
                last = j;
        std::size_t end = std::min(ops.size(), last + 1 + context);
        if (!out.add("@@ -" + range(inA[start], inA[end] - inA[start]) + " +" +
                     range(inB[start], inB[end] - inB[start]) + " @@"))
            break;
        for (std::size_t j = start; j < end; ++j) {
            bool added = ops[j] == Op::keep     ? out.addText(' ', a[inA[j]])
                         : ops[j] == Op::remove ? out.addText('-', a[inA[j]])
                                                : out.addText('+', b[inB[j]]);
            if (!added)
                break;
        }
        if (diff.cut)
            break;
        i = end;
    }
    return diff;
}

} // namespace morl::entity
