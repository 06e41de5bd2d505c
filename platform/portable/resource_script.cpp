// The portable reading of a resource script (.rc) after the C preprocessor:
// the part of the resource-definition language that dialog templates use,
// with the same results windres gives (styles the compiler adds, upper-case
// names, UTF-8 text under "#pragma code_page(65001)").
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/portable/portable.h"
#include "platform/portable/text_codec.h"

namespace portable {
namespace {

// winuser.h values the compiler adds by itself.
constexpr std::uint32_t ws_popup = 0x80000000u;
constexpr std::uint32_t ws_child = 0x40000000u;
constexpr std::uint32_t ws_visible = 0x10000000u;
constexpr std::uint32_t ws_caption = 0x00C00000u;
constexpr std::uint32_t ws_border = 0x00800000u;
constexpr std::uint32_t ws_sysmenu = 0x00080000u;
constexpr std::uint32_t ds_setfont = 0x40u;
// Unlike the values above, this one is not added to a style: control() tests it to turn away
// multi-line edit boxes.
constexpr std::uint32_t es_multiline = 0x4u;

constexpr unsigned utf8_code_page = 65001;

// Thrown by both the lexer and the parser with the text "file:line: reason", and turned into an
// error return by parse_resource_script.
struct ParseError {
    std::string message;
};

enum class TokenKind { end, number, string, name, punct };

// One lexical unit. It carries its own file and line because the lexer may already have passed a
// line marker or a newline by the time the parser rejects the token.
struct Token {
    TokenKind kind = TokenKind::end;
    std::uint32_t number = 0;
    std::u16string text; // strings
    std::string name;    // names (as written) and punctuation
    std::string file;
    int line = 0;
};

class Lexer {
public:
    Lexer(std::string_view text, std::string_view source_name) : text_(text), file_(source_name) {}

    Token next() {
        // A directive yields no token, so the loop goes round again after it. At the end of the
        // text the position stays put, and further calls keep returning an end token.
        for (;;) {
            skip_blanks();
            if (pos_ >= text_.size())
                return make(TokenKind::end);
            const char c = text_[pos_];
            // Blanks leave at_line_start_ set, so an indented directive still counts. A '#' after
            // a token on the same line is not a directive and ends in the failure below.
            if (c == '#' && at_line_start_) {
                directive();
                continue;
            }
            at_line_start_ = false;
            // This test must come before the one for names, or L"text" would be read as the name L
            // followed by a string.
            if (c == '"' || ((c == 'L' || c == 'l') && peek(1) == '"'))
                return string_token();
            if (std::isdigit(static_cast<unsigned char>(c)))
                return number_token();
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_')
                return name_token();
            if (std::string_view("{}(),|&^+-*/%~").find(c) != std::string_view::npos) {
                Token t = make(TokenKind::punct);
                t.name = std::string(1, c);
                ++pos_;
                return t;
            }
            fail(std::string("unexpected character '") + c + "'");
        }
    }

    [[noreturn]] void fail(const std::string& message) const {
        throw ParseError{file_ + ":" + std::to_string(line_) + ": " + message};
    }

    unsigned code_page() const { return code_page_; }

private:
    // Yields '\0' past the end. That is neither digit, letter nor suffix, so the scanning loops
    // stop there without a bounds check of their own.
    char peek(std::size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

    // Stamps the token with the current position, so it is called before the token's characters
    // are consumed.
    Token make(TokenKind kind) const {
        Token t;
        t.kind = kind;
        t.file = file_;
        t.line = line_;
        return t;
    }

    // The one place that counts newlines. The other readers stop in front of a newline or refuse
    // it, which keeps line_ right.
    void skip_blanks() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                at_line_start_ = true;
            } else if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') {
                return;
            }
            ++pos_;
        }
    }

    // Leaves the position on the newline, not after it, so that skip_blanks() still counts the
    // line and marks the start of the next one.
    std::string_view rest_of_line() {
        const std::size_t end = std::min(text_.find('\n', pos_), text_.size());
        const std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end;
        return line;
    }

    // Line markers (# 12 "file" flags, #line 12 "file") and pragmas.
    void directive() {
        const int directive_line = line_;
        std::string_view line = rest_of_line().substr(1);
        const auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
                s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
                s.remove_suffix(1);
            return s;
        };
        line = trim(line);
        if (line.starts_with("line"))
            line = trim(line.substr(4));
        // For # 12 "dialog.rc" 2 the digits give 12 and the quotes give dialog.rc, while the
        // trailing flag is ignored. line_ becomes 11, and the newline still to be read makes it
        // 12. A marker without a file name keeps the current file.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line.front()))) {
            int number = 0;
            std::size_t i = 0;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
                number = number * 10 + (line[i++] - '0');
            line = trim(line.substr(i));
            if (!line.empty() && line.front() == '"') {
                const std::size_t close = line.find('"', 1);
                if (close != std::string_view::npos)
                    file_ = std::string(line.substr(1, close - 1));
            }
            line_ = number - 1; // the newline ending the marker moves to `number`
            return;
        }
        if (line.starts_with("pragma")) {
            line = trim(line.substr(6));
            if (line.starts_with("code_page")) {
                line = trim(line.substr(9));
                if (line.size() < 3 || line.front() != '(' || line.back() != ')')
                    fail_at(directive_line, "malformed #pragma code_page");
                const std::string_view value = trim(line.substr(1, line.size() - 2));
                unsigned page = 0;
                for (const char d : value) {
                    if (!std::isdigit(static_cast<unsigned char>(d)))
                        fail_at(directive_line, "#pragma code_page needs a number");
                    page = page * 10 + static_cast<unsigned>(d - '0');
                }
                code_page_ = page;
            }
            return; // other pragmas mean nothing to resources
        }
        fail_at(directive_line, "unexpected preprocessor directive (was the script preprocessed?)");
    }

    [[noreturn]] void fail_at(int line, const std::string& message) const {
        throw ParseError{file_ + ":" + std::to_string(line) + ": " + message};
    }

    // Collects the raw bytes first and converts them in one go at the closing quote, because a
    // UTF-8 character can span several bytes. The caller has already checked that a quote, or an L
    // and a quote, stands here.
    Token string_token() {
        Token t = make(TokenKind::string);
        if (text_[pos_] != '"')
            ++pos_; // L prefix
        ++pos_;
        std::string bytes;
        bool ascii = true;
        for (;;) {
            if (pos_ >= text_.size() || text_[pos_] == '\n')
                fail("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') {
                // "a""b" gives a"b: the first inner quote is seen as a possible end, and the
                // second one directly after it turns the pair into text.
                if (peek(0) == '"') { // "" stands for one quote
                    bytes.push_back('"');
                    ++pos_;
                    continue;
                }
                break;
            }
            if (c == '\\') {
                // A backslash as the very last character gives '\0' here, which falls to the
                // default case and fails instead of reading past the text.
                const char e = pos_ < text_.size() ? text_[pos_++] : '\0';
                switch (e) {
                case 'n':
                    bytes.push_back('\n');
                    break;
                case 't':
                    bytes.push_back('\t');
                    break;
                case 'r':
                    bytes.push_back('\r');
                    break;
                case '\\':
                    bytes.push_back('\\');
                    break;
                case '"':
                    bytes.push_back('"');
                    break;
                default:
                    fail(std::string("unsupported escape sequence \\") + e);
                }
                continue;
            }
            // Only bytes written directly can set this, since the accepted escapes all produce
            // ASCII.
            if (static_cast<unsigned char>(c) >= 0x80)
                ascii = false;
            bytes.push_back(c);
        }
        if (!ascii && code_page_ != utf8_code_page)
            fail("text beyond ASCII needs #pragma code_page(65001) before it");
        if (!utf8_to_utf16(bytes, t.text))
            fail("text is not valid UTF-8");
        return t;
    }

    // Reads a decimal or 0x number of at most 32 bits. The 64-bit accumulator is checked after
    // every digit, so it cannot wrap before the range test sees it: 4294967295 passes and
    // 4294967296 fails.
    Token number_token() {
        Token t = make(TokenKind::number);
        std::uint64_t value = 0;
        if (text_[pos_] == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            pos_ += 2;
            if (!std::isxdigit(static_cast<unsigned char>(peek(0))))
                fail("malformed hexadecimal number");
            // For 0x1F the value goes 0, 1, then 1 * 16 + 15 = 31.
            while (std::isxdigit(static_cast<unsigned char>(peek(0)))) {
                const char d = text_[pos_++];
                value =
                    value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(d))
                                                           ? d - '0'
                                                           : std::tolower(static_cast<unsigned char>(d)) - 'a' + 10);
                if (value > 0xFFFFFFFFu)
                    fail("number out of range");
            }
        } else {
            while (std::isdigit(static_cast<unsigned char>(peek(0)))) {
                value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
                if (value > 0xFFFFFFFFu)
                    fail("number out of range");
            }
        }
        // C suffixes such as the L in 0x80000000L are skipped without effect, as numbers are
        // unsigned 32-bit values here anyway.
        while (peek(0) == 'L' || peek(0) == 'l' || peek(0) == 'U' || peek(0) == 'u')
            ++pos_;
        // Refuses 12ab as a whole; otherwise it would split into the number 12 and a name ab, and
        // the error would surface later and less clearly.
        if (std::isalnum(static_cast<unsigned char>(peek(0))) || peek(0) == '_')
            fail("malformed number");
        t.number = static_cast<std::uint32_t>(value);
        return t;
    }

    Token name_token() {
        Token t = make(TokenKind::name);
        while (std::isalnum(static_cast<unsigned char>(peek(0))) || peek(0) == '_')
            t.name.push_back(text_[pos_++]);
        return t;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string file_;
    int line_ = 1;
    bool at_line_start_ = true;
    unsigned code_page_ = 0; // the compiler's default, which reads only ASCII here
};

// Used for keywords and unquoted names, which are compared without regard to case. The cast to
// unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Widens byte by byte, which is right only for ASCII. The callers pass digits and names made of
// letters, digits and underscores; quoted text goes through utf8_to_utf16 instead.
std::u16string ascii16(std::string_view s) {
    return std::u16string(s.begin(), s.end());
}

// A recursive-descent parser with one token of lookahead. current_ is the first token not yet
// consumed: each rule starts with it on the rule's first token and leaves it on the first token
// after the rule. The constructor reads the first token, so it can already throw.
class Parser {
public:
    Parser(std::string_view text, std::string_view source_name) : lexer_(text, source_name) { advance(); }

    std::vector<DialogTemplate> script() {
        std::vector<DialogTemplate> dialogs;
        while (current_.kind != TokenKind::end) {
            // A LANGUAGE statement between resources applies to the dialogs that follow it, until
            // the next one; dialogs already read keep theirs.
            if (is_keyword("LANGUAGE")) {
                advance();
                language_ = language_statement();
                continue;
            }
            const std::u16string name = resource_name();
            if (is_keyword("DIALOGEX")) {
                advance();
                dialogs.push_back(dialog_ex(name));
            } else if (is_keyword("DIALOG")) {
                // Tested ahead of the general case below, which would otherwise take DIALOG for
                // the type of a resource read from a file.
                fail("DIALOG templates are not supported by the portable dialog manager: write DIALOGEX");
            } else if (current_.kind == TokenKind::name || current_.kind == TokenKind::number ||
                       current_.kind == TokenKind::string) {
                // name TYPE "file": a resource read from a file (such as the
                // manifest); the portable build has no use for its bytes.
                advance();
                skip_memory_flags();
                // Statements with a body end here. In STRINGTABLE BEGIN 1 "x" END, STRINGTABLE is
                // taken as the name and BEGIN as the type, and the 1 is not a file name.
                if (current_.kind != TokenKind::string)
                    fail("this kind of resource statement is not supported by the portable resource compiler");
                advance();
            } else {
                fail("expected a resource type after the resource name");
            }
        }
        return dialogs;
    }

private:
    // Reports the position of the current token, not that of the lexer.
    [[noreturn]] void fail(const std::string& message) const {
        throw ParseError{current_.file + ":" + std::to_string(current_.line) + ": " + message};
    }

    void advance() { current_ = lexer_.next(); }

    // `keyword` must be given in upper case, since only the token is converted. A quoted string
    // never matches, whatever its text.
    bool is_keyword(std::string_view keyword) const {
        return current_.kind == TokenKind::name && upper(current_.name) == keyword;
    }

    bool is_punct(char c) const {
        return current_.kind == TokenKind::punct && current_.name.size() == 1 && current_.name[0] == c;
    }

    void expect_punct(char c) {
        if (!is_punct(c))
            fail(std::string("expected '") + c + "'");
        advance();
    }

    bool accept_punct(char c) {
        if (!is_punct(c))
            return false;
        advance();
        return true;
    }

    std::u16string expect_string(const char* what) {
        if (current_.kind != TokenKind::string)
            fail(std::string("expected ") + what + " as a quoted string");
        // Copied before advance(), which overwrites current_.
        std::u16string text = current_.text;
        advance();
        return text;
    }

    // Brings a name into the form that DialogTemplate::name uses: 101 becomes "#101", and about
    // becomes ABOUT, quoted or not.
    std::u16string resource_name() {
        std::u16string name;
        if (current_.kind == TokenKind::number) {
            if (current_.number > 0xFFFF)
                fail("a numeric resource name must be below 65536");
            name = join({u"#", ascii16(std::to_string(current_.number))});
        } else if (current_.kind == TokenKind::name) {
            name = ascii16(upper(current_.name));
        } else if (current_.kind == TokenKind::string) {
            name = ascii_upper(current_.text);
        } else {
            fail("expected a resource name or statement");
        }
        advance();
        return name;
    }

    void skip_memory_flags() {
        while (is_keyword("DISCARDABLE") || is_keyword("MOVEABLE") || is_keyword("FIXED") || is_keyword("PURE") ||
               is_keyword("IMPURE") || is_keyword("PRELOAD") || is_keyword("LOADONCALL"))
            advance();
    }

    // Packs the two numbers into a language identifier, with the primary language in the low 10
    // bits: LANGUAGE 9, 1 gives (1 << 10) | 9 = 0x0409.
    std::uint16_t language_statement() {
        const std::uint32_t primary = expression();
        expect_punct(',');
        const std::uint32_t sub = expression();
        return static_cast<std::uint16_t>((sub << 10) | (primary & 0x3FF));
    }

    // Expressions: | ^ & + - * / % with unary - ~ +, in C's order.
    std::uint32_t expression() { return binary(0); }

    // The higher the level, the tighter the operator binds. -1 marks a token that ends the
    // expression, such as a comma, a closing parenthesis or the next keyword.
    static int precedence(const Token& t) {
        if (t.kind != TokenKind::punct)
            return -1;
        switch (t.name[0]) {
        case '|':
            return 0;
        case '^':
            return 1;
        case '&':
            return 2;
        case '+':
        case '-':
            return 3;
        case '*':
        case '/':
        case '%':
            return 4;
        default:
            return -1;
        }
    }

    // Precedence climbing: reads an operand, then takes in operators of at least `min_precedence`.
    // Arithmetic is unsigned and wraps at 32 bits, which is how negative numbers are carried.
    std::uint32_t binary(int min_precedence) {
        std::uint32_t left = unary();
        for (;;) {
            const int p = precedence(current_);
            if (p < min_precedence || p < 0)
                return left;
            const char op = current_.name[0];
            advance();
            // Asking for p + 1 leaves operators of the same level to this loop, so they group from
            // the left: 10 - 4 - 3 is (10 - 4) - 3 = 3. In 1 + 2 * 3 the right side takes the
            // whole 2 * 3.
            const std::uint32_t right = binary(p + 1);
            switch (op) {
            case '|':
                left |= right;
                break;
            case '^':
                left ^= right;
                break;
            case '&':
                left &= right;
                break;
            case '+':
                left += right;
                break;
            case '-':
                left -= right;
                break;
            case '*':
                left *= right;
                break;
            case '/':
            case '%':
                if (right == 0)
                    fail("division by zero");
                left = op == '/' ? left / right : left % right;
                break;
            }
        }
    }

    // Signs bind tighter than the binary operators. In -2 + 5 this returns 0xFFFFFFFE, and adding
    // 5 wraps to 3.
    std::uint32_t unary() {
        if (accept_punct('-'))
            return 0u - unary();
        if (accept_punct('~'))
            return ~unary();
        if (accept_punct('+'))
            return unary();
        if (accept_punct('(')) {
            const std::uint32_t value = expression();
            expect_punct(')');
            return value;
        }
        if (current_.kind == TokenKind::number) {
            const std::uint32_t value = current_.number;
            advance();
            return value;
        }
        // The preprocessor has replaced the constants it knows with numbers, so a name left in an
        // expression is one that no included header defined.
        if (current_.kind == TokenKind::name)
            fail("unknown name " + current_.name + " (is the header that defines it included?)");
        fail("expected a number");
    }

    // A style: terms joined by '|', each setting its bits or, after NOT,
    // clearing them from what the compiler starts with.
    std::uint32_t style_expression(std::uint32_t initial) {
        // Terms are read with binary(1), which stops at '|' (level 0), so the loop sees each '|'
        // itself and can look for NOT after it. From 0x50000000, NOT 0x10000000 | 0x80 gives
        // 0x40000080. Terms apply from left to right, and NOT is not understood inside
        // parentheses.
        std::uint32_t style = initial;
        do {
            if (is_keyword("NOT")) {
                advance();
                style &= ~binary(1);
            } else {
                style |= binary(1);
            }
        } while (accept_punct('|'));
        return style;
    }

    // A written -1 arrives as 0xFFFFFFFF, and the signed view turns it back into -1 before the
    // range test. 40000 is refused rather than cut to 16 bits.
    std::int16_t coordinate() {
        const std::uint32_t value = expression();
        const auto s = static_cast<std::int32_t>(value);
        if (s < -32768 || s > 32767)
            fail("a coordinate must fit in 16 bits");
        return static_cast<std::int16_t>(s);
    }

    // Reads everything after the DIALOGEX keyword: the rectangle, the optional statements in any
    // order, then the controls.
    DialogTemplate dialog_ex(const std::u16string& name) {
        DialogTemplate dialog;
        dialog.name = name;
        dialog.language = language_;
        skip_memory_flags();
        dialog.x = coordinate();
        expect_punct(',');
        dialog.y = coordinate();
        expect_punct(',');
        dialog.cx = coordinate();
        expect_punct(',');
        dialog.cy = coordinate();
        if (accept_punct(','))
            dialog.help_id = expression();

        // Kept optional so that STYLE 0 is told apart from no STYLE at all; only the latter gets
        // the default style.
        std::optional<std::uint32_t> style;
        bool has_caption = false;
        for (;;) {
            if (is_keyword("STYLE")) {
                advance();
                // Starts from no bits, so a NOT here clears only what earlier terms of the same
                // statement have set.
                style = style_expression(0);
            } else if (is_keyword("EXSTYLE")) {
                advance();
                dialog.ex_style = expression();
            } else if (is_keyword("CAPTION")) {
                advance();
                dialog.caption = expect_string("the caption");
                has_caption = true;
            } else if (is_keyword("FONT")) {
                advance();
                dialog.has_font = true;
                dialog.font_size = static_cast<std::uint16_t>(expression());
                expect_punct(',');
                dialog.font_face = expect_string("the font's typeface");
                // The trailing values are nested because each can appear only after the one before
                // it. Those left out keep the defaults of DialogTemplate, such as character set 1.
                if (accept_punct(',')) {
                    dialog.font_weight = static_cast<std::uint16_t>(expression());
                    if (accept_punct(',')) {
                        dialog.font_italic = expression() != 0;
                        if (accept_punct(','))
                            dialog.font_charset = static_cast<std::uint8_t>(expression());
                    }
                }
            } else if (is_keyword("LANGUAGE")) {
                advance();
                // Changes this dialog alone; language_ stays as it was for the dialogs after it.
                dialog.language = language_statement();
            } else if (is_keyword("CHARACTERISTICS") || is_keyword("VERSION")) {
                advance();
                // The value is parsed to get past it and then dropped.
                expression();
            } else if (is_keyword("MENU") || is_keyword("CLASS")) {
                fail("dialog menus and window classes are not supported by the portable dialog manager");
            } else {
                break;
            }
        }
        // windres: STYLE replaces the default style; CAPTION and FONT add
        // their bits whatever the order of the statements.
        dialog.style = style.value_or(ws_popup | ws_border | ws_sysmenu);
        // With neither STYLE nor CAPTION the style is 0x80880000. CAPTION alone makes it
        // 0x80C80000, and FONT as well makes it 0x80C80040.
        if (has_caption)
            dialog.style |= ws_caption;
        if (dialog.has_font)
            dialog.style |= ds_setfont;

        if (!is_keyword("BEGIN") && !is_punct('{'))
            fail("expected BEGIN or '{' to open the dialog's controls");
        advance();
        while (!is_keyword("END") && !is_punct('}')) {
            // Names the real cause when the text runs out; control() would only report that it
            // expected a CONTROL statement.
            if (current_.kind == TokenKind::end)
                fail("the dialog's controls are not closed by END or '}'");
            dialog.controls.push_back(control());
        }
        advance();
        return dialog;
    }

    // Reads one CONTROL statement in full, then derives the control's kind from its class and
    // style. Shorthand statements such as PUSHBUTTON or LTEXT are refused by name.
    DialogControlTemplate control() {
        if (!is_keyword("CONTROL")) {
            if (current_.kind == TokenKind::name)
                fail("only CONTROL statements are supported by the portable resource compiler, not " + current_.name);
            fail("expected a CONTROL statement");
        }
        // Saved because the kind is checked after the whole statement is consumed, when current_
        // is usually on a later line.
        const int line = current_.line;
        advance();
        DialogControlTemplate c;
        c.text = expect_string("the control's text");
        expect_punct(',');
        // An identifier of -1 comes out of the expression as 0xFFFFFFFF, and the cast restores it.
        c.id = static_cast<std::int32_t>(expression());
        expect_punct(',');
        c.class_name = ascii_upper(expect_string("the control's class"));
        expect_punct(',');
        // A control starts as a visible child window, so NOT WS_VISIBLE in the script is what
        // hides it.
        c.style = style_expression(ws_child | ws_visible);
        expect_punct(',');
        c.x = coordinate();
        expect_punct(',');
        c.y = coordinate();
        expect_punct(',');
        c.cx = coordinate();
        expect_punct(',');
        c.cy = coordinate();
        if (accept_punct(',')) {
            c.ex_style = expression();
            if (accept_punct(','))
                c.help_id = expression();
        }
        // Throws every time it is called, so a control that reaches the return below has had its
        // kind set by one of the branches.
        const auto unsupported = [&](const std::string& what) {
            throw ParseError{current_.file + ":" + std::to_string(line) + ": " + what +
                             " is not supported by the portable dialog manager"};
        };
        if (c.class_name == u"BUTTON") {
            // The low four bits hold the button's type and the rest are independent flags. A style
            // of 0x50010003 gives 3, a check box; a group box gives 7 and is refused.
            switch (c.style & 0xFu) {
            case 0x0: // BS_PUSHBUTTON
            case 0x1: // BS_DEFPUSHBUTTON
                c.kind = ControlKind::push_button;
                break;
            case 0x2: // BS_CHECKBOX
            case 0x3: // BS_AUTOCHECKBOX
            case 0x5: // BS_3STATE
            case 0x6: // BS_AUTO3STATE
                c.kind = ControlKind::check_box;
                break;
            default:
                unsupported("a button of type " + std::to_string(c.style & 0xFu));
            }
        } else if (c.class_name == u"EDIT") {
            if (c.style & es_multiline)
                unsupported("a multi-line edit box");
            c.kind = ControlKind::edit_box;
        } else if (c.class_name == u"STATIC") {
            // A static control's type takes the low five bits. Only the types that show text are
            // accepted, so an icon (3) is refused.
            switch (c.style & 0x1Fu) {
            case 0x0: // SS_LEFT
            case 0x1: // SS_CENTER
            case 0x2: // SS_RIGHT
            case 0xB: // SS_SIMPLE
            case 0xC: // SS_LEFTNOWORDWRAP
                c.kind = ControlKind::static_text;
                break;
            default:
                unsupported("a static control of type " + std::to_string(c.style & 0x1Fu));
            }
        } else {
            unsupported("the control class \"" + utf16_to_utf8_lenient(c.class_name) + "\"");
        }
        return c;
    }

    Lexer lexer_;
    Token current_;
    std::uint16_t language_ = 0x0409; // windres's default, before any LANGUAGE
};

} // namespace

// Parses a whole script or nothing: `dialogs` is assigned only after the last statement has been
// read, so a failure leaves its earlier contents alone. The results own their strings, so `text`
// need only last for the call. Exceptions other than ParseError, such as running out of memory,
// pass through to the caller.
bool parse_resource_script(std::string_view text, std::string_view source_name, std::vector<DialogTemplate>& dialogs,
                           std::string& error) {
    try {
        // Constructed inside the try block because reading the first token can already fail.
        Parser parser(text, source_name);
        dialogs = parser.script();
        error.clear();
        return true;
    } catch (const ParseError& e) {
        error = e.message;
        return false;
    }
}

} // namespace portable
