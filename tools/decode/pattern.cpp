// SPDX-License-Identifier: BSD-3-Clause
#include "decode/pattern.h"

#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

namespace decode {

namespace {

using CharSet = std::bitset<256>;

// A token of the pattern in postfix order: an atom (a set of characters) or
// an operator. '&' is the concatenation that the pattern leaves unwritten.
struct Token {
    char op = 0;   // 0 for an atom, else one of & | * + ?
    int atom = -1;
};

struct Parsed {
    std::vector<CharSet> atoms;
    std::vector<Token> postfix;
};

// One class "[...]" from text[i] (at the '['); i is left after the ']'.
std::optional<CharSet> parseClass(const std::string &text, size_t &i)
{
    CharSet set;
    ++i;
    bool negate = false;
    if (i < text.size() && text[i] == '^') {
        negate = true;
        ++i;
    }
    bool first = true;
    while (i < text.size() && (text[i] != ']' || first)) {
        first = false;
        unsigned char low = static_cast<unsigned char>(text[i]);
        if (low == '\\' && i + 1 < text.size()) {
            low = static_cast<unsigned char>(text[++i]);
        }
        ++i;
        unsigned char high = low;
        if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
            high = static_cast<unsigned char>(text[i + 1]);
            i += 2;
            if (high < low) {
                return std::nullopt;
            }
        }
        for (unsigned c = low; c <= high; ++c) {
            set.set(c);
        }
    }
    if (i >= text.size()) {
        return std::nullopt;   // no closing ']'
    }
    ++i;
    return negate ? ~set : set;
}

// Pattern to postfix (shunting-yard, no recursion); nullopt for anything malformed.
std::optional<Parsed> parse(const std::string &pattern)
{
    std::string text = pattern;
    if (!text.empty() && text.front() == '^') {
        text.erase(0, 1);
    }
    if (!text.empty() && text.back() == '$' && (text.size() < 2 || text[text.size() - 2] != '\\')) {
        text.pop_back();
    }
    Parsed p;
    std::vector<char> ops;
    int depth = 0;
    bool operandBefore = false;   // the last token ends an operand: a concatenation may follow
    auto pushOperator = [&](char op, int precedence) {
        auto rank = [](char o) { return o == '&' ? 2 : o == '|' ? 1 : 0; };
        while (!ops.empty() && ops.back() != '(' && rank(ops.back()) >= precedence) {
            p.postfix.push_back({ops.back(), -1});
            ops.pop_back();
        }
        ops.push_back(op);
    };
    auto atom = [&](const CharSet &set) {
        if (operandBefore) {
            pushOperator('&', 2);
        }
        p.atoms.push_back(set);
        p.postfix.push_back({0, static_cast<int>(p.atoms.size()) - 1});
        operandBefore = true;
    };
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '(') {
            if (++depth > kMostPatternNesting) {
                return std::nullopt;
            }
            if (operandBefore) {
                pushOperator('&', 2);
            }
            ops.push_back('(');
            operandBefore = false;
            ++i;
        } else if (c == ')') {
            if (depth == 0 || !operandBefore) {
                return std::nullopt;   // unbalanced, or an empty group or alternative
            }
            --depth;
            while (ops.back() != '(') {
                p.postfix.push_back({ops.back(), -1});
                ops.pop_back();
            }
            ops.pop_back();
            ++i;
        } else if (c == '|') {
            if (!operandBefore) {
                return std::nullopt;
            }
            pushOperator('|', 1);
            operandBefore = false;
            ++i;
        } else if (c == '*' || c == '+' || c == '?') {
            if (!operandBefore) {
                return std::nullopt;
            }
            // Postfix and binding tightest: straight to the output.
            p.postfix.push_back({c, -1});
            ++i;
        } else if (c == '[') {
            const std::optional<CharSet> set = parseClass(text, i);
            if (!set) {
                return std::nullopt;
            }
            atom(*set);
        } else if (c == '.') {
            atom(CharSet().set());
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) {
                return std::nullopt;
            }
            atom(CharSet().set(static_cast<unsigned char>(text[i + 1])));
            i += 2;
        } else if (c == '{' || c == '}' || c == '^' || c == '$') {
            return std::nullopt;   // counted repetition and inner anchors are not supported
        } else {
            atom(CharSet().set(static_cast<unsigned char>(c)));
            ++i;
        }
    }
    if (depth != 0 || (!text.empty() && !operandBefore)) {
        return std::nullopt;
    }
    while (!ops.empty()) {
        p.postfix.push_back({ops.back(), -1});
        ops.pop_back();
    }
    return p;
}

// The state machine: a state takes one character of its atom to `next`, or
// (a split) goes to `next` and `alt` without taking one.
struct State {
    int atom = -1;   // -1: a split (or the end when next is -1)
    int next = -1;
    int alt = -1;
};

struct Machine {
    std::vector<State> states;
    int start = -1;
    int accept = -1;
};

// A piece under construction: its first state and the links still open
// (state index * 2, + 1 for `alt`).
struct Piece {
    int start;
    std::vector<int> open;
};

std::optional<Machine> build(const Parsed &p)
{
    Machine m;
    std::vector<Piece> stack;
    auto patch = [&](const std::vector<int> &open, int to) {
        for (int link : open) {
            State &s = m.states[static_cast<size_t>(link / 2)];
            (link % 2 ? s.alt : s.next) = to;
        }
    };
    auto add = [&](State s) {
        m.states.push_back(s);
        return static_cast<int>(m.states.size()) - 1;
    };
    for (const Token &t : p.postfix) {
        if (t.op == 0) {
            const int s = add({t.atom, -1, -1});
            stack.push_back({s, {s * 2}});
            continue;
        }
        const size_t operands = (t.op == '&' || t.op == '|') ? 2 : 1;
        if (stack.size() < operands) {
            return std::nullopt;
        }
        Piece b = std::move(stack.back());
        stack.pop_back();
        if (t.op == '&' || t.op == '|') {
            Piece a = std::move(stack.back());
            stack.pop_back();
            if (t.op == '&') {
                patch(a.open, b.start);
                stack.push_back({a.start, std::move(b.open)});
            } else {
                const int s = add({-1, a.start, b.start});
                a.open.insert(a.open.end(), b.open.begin(), b.open.end());
                stack.push_back({s, std::move(a.open)});
            }
        } else if (t.op == '*') {
            const int s = add({-1, b.start, -1});
            patch(b.open, s);
            stack.push_back({s, {s * 2 + 1}});
        } else if (t.op == '+') {
            const int s = add({-1, b.start, -1});
            patch(b.open, s);
            stack.push_back({b.start, {s * 2 + 1}});
        } else {   // '?'
            const int s = add({-1, b.start, -1});
            b.open.push_back(s * 2 + 1);
            stack.push_back({s, std::move(b.open)});
        }
    }
    m.accept = add({-1, -1, -1});
    if (stack.empty()) {
        m.start = m.accept;   // the empty pattern matches the empty text
        return m;
    }
    if (stack.size() != 1) {
        return std::nullopt;
    }
    patch(stack.back().open, m.accept);
    m.start = stack.back().start;
    return m;
}

// The states reachable from `from` without taking a character, added to set
// (an explicit stack: no recursion however the splits nest).
void close(const Machine &m, int from, std::vector<int> &set, std::vector<uint32_t> &mark, uint32_t generation)
{
    std::vector<int> todo{from};
    while (!todo.empty()) {
        const int s = todo.back();
        todo.pop_back();
        if (s < 0 || mark[static_cast<size_t>(s)] == generation) {
            continue;
        }
        mark[static_cast<size_t>(s)] = generation;
        const State &state = m.states[static_cast<size_t>(s)];
        if (state.atom < 0 && s != m.accept) {
            todo.push_back(state.alt);
            todo.push_back(state.next);
        } else {
            set.push_back(s);
        }
    }
}

}  // namespace

bool matchesPattern(const std::string &pattern, const std::string &text)
{
    if (pattern.size() > kMostPatternLength) {
        return false;
    }
    const std::optional<Parsed> parsed = parse(pattern);
    if (!parsed) {
        return false;
    }
    const std::optional<Machine> machine = build(*parsed);
    if (!machine) {
        return false;
    }
    const Machine &m = *machine;
    // Every state at most once per character: time is states x characters.
    std::vector<uint32_t> mark(m.states.size(), 0);
    uint32_t generation = 1;
    std::vector<int> current;
    std::vector<int> next;
    close(m, m.start, current, mark, generation);
    for (const char c : text) {
        ++generation;
        next.clear();
        for (int s : current) {
            const State &state = m.states[static_cast<size_t>(s)];
            if (state.atom >= 0 && parsed->atoms[static_cast<size_t>(state.atom)].test(static_cast<unsigned char>(c))) {
                close(m, state.next, next, mark, generation);
            }
        }
        current.swap(next);
        if (current.empty()) {
            return false;
        }
    }
    for (int s : current) {
        if (s == m.accept) {
            return true;
        }
    }
    return false;
}

}  // namespace decode
