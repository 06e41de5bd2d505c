// A dialog shown on the terminal, for a person running the host by hand:
// the template's controls drawn at their places in character cells (a dialog
// unit is a quarter of a character's width and an eighth of its height),
// then a numbered list of what can be done. Everything is written in UTF-8
// to the controlling terminal (standard error when it cannot be opened);
// answers are read line by line from standard input.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/dialog_internal.h"
#include "platform/linux/text_codec.h"

namespace portable {
namespace {

constexpr std::uint32_t alignment_mask = 0x3u; // SS_LEFT 0, SS_CENTER 1, SS_RIGHT 2

// One terminal cell: a character, or the right half of a wide one.
struct Cell {
    // A space, so that cells added when a row grows read as blanks.
    std::u16string text = u" ";
    bool continuation = false;
};

// A grid that grows to hold whatever is put on it, so its rows may differ in length. A wide
// character takes two cells, its text in the left one and an empty continuation in the right,
// which keeps a cell's index equal to its column on the terminal.
class Canvas {
public:
    void put(int row, int column, std::u16string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            std::size_t units = 1;
            if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size())
                units = 2;
            const std::u16string_view one = text.substr(i, units);
            // A surrogate pair is measured and stored as one character; the loop's own step covers
            // the other unit.
            i += units - 1;
            const int width = text_cells(one);
            // Text without width is dropped: it has no cell of its own and would replace what
            // already stands at this column.
            if (width == 0)
                continue;
            set(row, column, Cell{std::u16string(one), false});
            // The left half has to be set first: set() blanks a continuation it finds to the right
            // of the cell it writes, so the other order would lose the right half.
            if (width == 2)
                set(row, column + 1, Cell{u"", true});
            column += width;
        }
    }

    int columns() const {
        std::size_t widest = 0;
        for (const auto& row : rows_)
            widest = std::max(widest, row.size());
        return static_cast<int>(widest);
    }

    int rows() const { return static_cast<int>(rows_.size()); }

    // Pads the row to `width` cells but never cuts it, so the caller has to ask for at least
    // columns() to keep the right edge straight.
    std::u16string line(int row, int width) const {
        std::u16string out;
        int used = 0;
        if (row < rows()) {
            for (const Cell& cell : rows_[row]) {
                if (!cell.continuation)
                    out += cell.text;
                // A continuation adds no text but still counts, as the character before it fills
                // both cells.
                ++used;
            }
        }
        out.append(static_cast<std::size_t>(std::max(0, width - used)), u' ');
        return out;
    }

    // Rows below the last one drawn count as blank, since draw() goes on to the template's full
    // height.
    bool blank(int row) const {
        if (row >= rows())
            return true;
        for (const Cell& cell : rows_[row])
            if (cell.continuation || cell.text != u" ")
                return false;
        return true;
    }

private:
    // Writes one cell, growing the grid as needed. A place above or left of the grid is skipped,
    // so a control at negative coordinates is cut off rather than indexed out of range.
    void set(int row, int column, Cell cell) {
        if (row < 0 || column < 0)
            return;
        if (static_cast<std::size_t>(row) >= rows_.size())
            rows_.resize(row + 1);
        auto& cells = rows_[row];
        if (static_cast<std::size_t>(column) >= cells.size())
            cells.resize(column + 1);
        // Overwriting half of a wide character blanks its other half.
        if (cells[column].continuation && column > 0)
            cells[column - 1] = Cell{};
        if (!cells[column].continuation && static_cast<std::size_t>(column) + 1 < cells.size() &&
            cells[column + 1].continuation)
            cells[column + 1] = Cell{};
        cells[column] = std::move(cell);
    }

    std::vector<std::vector<Cell>> rows_;
};

// Cuts only between whole characters, so the result may fall short of `cells`: of three wide
// characters, a limit of 5 keeps two and leaves one cell over.
std::u16string clip(std::u16string_view text, int cells) {
    std::u16string out;
    int used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t units = text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() ? 2 : 1;
        const std::u16string_view one = text.substr(i, units);
        i += units - 1;
        const int width = text_cells(one);
        if (used + width > cells)
            break;
        used += width;
        out += one;
    }
    return out;
}

// Fills up but never cuts: a text the procedure has set may be longer than typing allows, and the
// box is then drawn wider.
std::u16string padded(std::u16string_view text, int cells) {
    std::u16string out(text);
    out.append(static_cast<std::size_t>(std::max(0, cells - text_cells(text))), u' ');
    return out;
}

// The control's text without the '&' that marks its access key ("&&" is one '&').
std::u16string without_mnemonic(std::u16string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The character after an '&' is copied without being looked at, which is how "&&" leaves
        // one. An '&' at the very end marks nothing and stays.
        if (text[i] == u'&' && i + 1 < text.size())
            ++i;
        out.push_back(text[i]);
    }
    return out;
}

// A box in the indeterminate state shows as unticked, because the session reports only whether a
// box is checked.
std::u16string checkbox_mark(const ControlView& view) {
    return view.checked ? u"[x]" : u"[ ]";
}

// Puts the controls on a canvas first and builds the frame afterwards, because the frame's width
// depends on what was drawn. Controls go on in template order, so a later one covers an earlier
// one where they overlap.
std::u16string draw(const DialogSession& dialog) {
    const DialogTemplate& templ = dialog.dialog_template();
    const std::vector<ControlView> views = dialog.controls();
    Canvas canvas;
    // The session lists its views in the template's order, so one index finds both a control's
    // place and its current text.
    for (std::size_t k = 0; k < views.size() && k < templ.controls.size(); ++k) {
        const DialogControlTemplate& c = templ.controls[k];
        if ((c.style & ws_visible) == 0)
            continue;
        const int column = c.x / 4;
        const int width = std::max(1, c.cx / 4);
        // A control several lines high gets its text on a middle row: y 16 and cy 24 give 2 + (3 -
        // 1) / 2, row 3.
        const int row = c.y / 8 + std::max(0, c.cy / 8 - 1) / 2;
        const std::u16string label = without_mnemonic(views[k].text);
        switch (c.kind) {
        case ControlKind::static_text: {
            const std::u16string text = clip(label, width);
            // Not negative, as the text was just clipped to `width`. With 10 cells and a text of
            // 7, 3 are spare: centred text moves right by 1, right-aligned text by 3.
            const int spare = width - text_cells(text);
            const std::uint32_t align = c.style & alignment_mask;
            canvas.put(row, column + (align == 1 ? spare / 2 : align == 2 ? spare : 0), text);
            break;
        }
        case ControlKind::edit_box:
            // Shows as many cells as typing can fill: cx 40 gives (40 - 4) / 4 = 9 between the
            // brackets. The text is taken as it is, not from `label`, since an '&' in an edit box
            // is content.
            canvas.put(row, column, join({u"[", padded(views[k].text, edit_box_cell_limit(c.cx)), u"]"}));
            break;
        case ControlKind::check_box:
            // The mark and the space after it take the 4 cells held back from the label.
            canvas.put(row, column, checkbox_mark(views[k]) + u" " + clip(label, std::max(0, width - 4)));
            break;
        case ControlKind::push_button: {
            const std::u16string text = clip(label, std::max(0, width - 4));
            // Holding back 4 cells leaves room for the brackets and a blank on each side. In a
            // button 12 cells wide, "OK" has 12 - 2 - 2 = 8 spare cells, 4 on each side.
            const int spare = std::max(0, width - 2 - text_cells(text));
            canvas.put(
                row, column,
                join({u"[", std::u16string(spare / 2, u' '), text, std::u16string(spare - spare / 2, u' '), u"]"}));
            break;
        }
        }
    }

    // The 8 cells beyond the caption keep the title line from outgrowing the frame. Each line is
    // width + 4 cells long; a caption of n cells needs n + 4 with its corner and 7 for the close
    // button, n + 11 in all, so at least one dash is left to fill.
    const int width = std::max({canvas.columns(), static_cast<int>(templ.cx / 4), text_cells(templ.caption) + 8});
    std::u16string out;
    std::u16string title = u"+- " + templ.caption + u" ";
    const std::u16string close = (templ.style & ws_sysmenu) != 0 ? u" [X] -+" : u"-+";
    title.append(static_cast<std::size_t>(std::max(0, width + 2 - text_cells(title) - text_cells(close) + 2)), u'-');
    out += title + close + u"\n";
    const int rows = std::max(canvas.rows(), templ.cy / 8);
    bool previous_blank = false;
    for (int row = 0; row < rows; ++row) {
        const bool blank = canvas.blank(row);
        if (blank && previous_blank)
            continue; // one blank line stands for a run of them
        previous_blank = blank;
        out += u"| " + canvas.line(row, width) + u" |\n";
    }
    out += join({u"+", std::u16string(static_cast<std::size_t>(width + 2), u'-'), u"+\n"});
    return out;
}

struct Action {
    std::int32_t id;
    ControlKind kind;
};

// Lists the controls a person can operate, in template order. A control's place in the list plus
// one is the number to type, so the legend and the choice must use the same list.
std::vector<Action> actions(const DialogSession& dialog) {
    std::vector<Action> list;
    const DialogTemplate& templ = dialog.dialog_template();
    for (const DialogControlTemplate& c : templ.controls)
        if (c.kind != ControlKind::static_text && (c.style & ws_visible) != 0 && (c.style & ws_disabled) == 0)
            list.push_back({c.id, c.kind});
    return list;
}

std::u16string legend(const DialogSession& dialog, const std::vector<Action>& list) {
    const std::vector<ControlView> views = dialog.controls();
    // Takes the first control with the identifier, as the session does when it acts on one.
    const auto view_of = [&](std::int32_t id) -> const ControlView* {
        for (const ControlView& v : views)
            if (v.id == id)
                return &v;
        return nullptr;
    };
    std::u16string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ControlView* v = view_of(list[i].id);
        const std::u16string key = utf8_to_utf16_lenient(std::to_string(i + 1));
        const std::u16string label = v != nullptr ? without_mnemonic(v->text) : u"";
        switch (list[i].kind) {
        case ControlKind::push_button:
            out += u"  " + key + u"  press  " + label + u"\n";
            break;
        case ControlKind::check_box:
            out += u"  " + key + u"  tick or untick  " + label + u"\n";
            break;
        case ControlKind::edit_box:
            out += u"  " + key + u"  type into the box [" + (v != nullptr ? v->text : u"") + u"]  (or: " + key +
                   u" TEXT)\n";
            break;
        case ControlKind::static_text:
            break;
        }
    }
    out += u"  Enter  the default button    q  close the dialog\n";
    return out;
}

// Owns the stream it opens and closes it at the end, hence no copies; standard error is only
// borrowed.
class Terminal {
public:
    Terminal() : out_(std::fopen("/dev/tty", "w")) {}
    ~Terminal() {
        if (out_ != nullptr)
            std::fclose(out_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void write(std::u16string_view text) {
        const std::string bytes = utf16_to_utf8_lenient(text);
        std::FILE* stream = out_ != nullptr ? out_ : stderr;
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
        // The prompts end without a line break, so unflushed they could stay in the buffer while
        // the program waits for an answer.
        std::fflush(stream);
    }

    // One line from standard input without its line break, in `line`. A
    // line longer than longest_line is read to its end but not kept.
    enum class Read { line, too_long, end };
    // A last line that lacks its line break still counts: "2" and then the end of input gives
    // Read::line, and the next call Read::end. 4096 bytes are accepted, 4097 are too long. `line`
    // is set only for Read::line.
    Read read_line(std::u16string& line) {
        std::string bytes;
        bool too_long = false;
        // An int, as fgetc's EOF has to stay distinct from every byte value.
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            if (bytes.size() < longest_line)
                bytes.push_back(static_cast<char>(c));
            else
                too_long = true;
        }
        // A read that fails (interrupted by Ctrl-C, for one) ends the dialog too.
        if (c == EOF && (bytes.empty() || std::ferror(stdin)))
            return Read::end;
        if (too_long)
            return Read::too_long;
        line = utf8_to_utf16_lenient(trim_cr(bytes));
        return Read::line;
    }

    // Every answer the dialog takes is a number and a short text; a longer
    // line is a mistake (or a paste gone wrong), and is not held in memory.
    static constexpr std::size_t longest_line = 4096;

private:
    static std::string trim_cr(std::string s) {
        if (!s.empty() && s.back() == '\r')
            s.pop_back();
        return s;
    }

    std::FILE* out_;
};

constexpr std::u16string_view too_long_message = u"That line is longer than 4096 bytes; it was ignored.\n";

// Splits an answer into a number and the text after one space: "3 abc" gives 3 and "abc", "3"
// gives 3 without text, and "3abc" or "abc" is refused. "3 " has a text, the empty one, which
// clears an edit box.
bool parse_choice(std::u16string_view line, std::size_t& choice, std::u16string& rest, bool& has_rest) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == u' ')
        ++i;
    std::size_t value = 0;
    const std::size_t start = i;
    // Six digits at most keep `value` below a million, so it cannot overflow; a seventh digit is
    // then neither a space nor the end, and the line is refused.
    while (i < line.size() && line[i] >= u'0' && line[i] <= u'9' && i - start < 6)
        value = value * 10 + static_cast<std::size_t>(line[i++] - u'0');
    if (i == start)
        return false;
    has_rest = i < line.size() && line[i] == u' ';
    if (!has_rest) {
        while (i < line.size() && line[i] == u' ')
            ++i;
        if (i != line.size())
            return false;
    } else {
        rest = std::u16string(line.substr(i + 1));
    }
    choice = value;
    return true;
}

} // namespace

// Each turn draws the dialog afresh, reads one answer and hands it to the session. That runs the
// dialog's procedure, which may change texts or end the dialog, so nothing drawn or listed is kept
// for the next turn.
void present_on_terminal(DialogSession& dialog) {
    Terminal terminal;
    while (dialog.is_open()) {
        const std::vector<Action> list = actions(dialog);
        terminal.write(join({u"\n", draw(dialog), legend(dialog, list), u"> "}));
        std::u16string line;
        const Terminal::Read read = terminal.read_line(line);
        if (read == Terminal::Read::end) {
            terminal.write(u"\n");
            // Returns even if the dialog refuses to close, since asking again would only meet the
            // end of input again.
            dialog.close();
            return;
        }
        if (read == Terminal::Read::too_long) {
            terminal.write(too_long_message);
            continue;
        }
        // Only this copy loses its trailing spaces; parse_choice needs the line as typed, where a
        // space after the number begins the text.
        std::u16string trimmed = line;
        while (!trimmed.empty() && trimmed.back() == u' ')
            trimmed.pop_back();
        if (trimmed.empty()) {
            dialog.press_enter();
            continue;
        }
        if (trimmed == u"q" || trimmed == u"Q") {
            dialog.close();
            // Closing is a request: the session ignores it without a system menu or with a
            // disabled cancel control, and the procedure may ignore the command.
            if (dialog.is_open())
                terminal.write(u"The dialog did not close.\n");
            continue;
        }
        std::size_t choice = 0;
        std::u16string rest;
        bool has_rest = false;
        // The range check keeps the index below valid; 0 is refused, and so is every number when
        // the list is empty.
        if (!parse_choice(line, choice, rest, has_rest) || choice < 1 || choice > list.size()) {
            terminal.write(u"Choose a number from the list, Enter or q.\n");
            continue;
        }
        const Action& action = list[choice - 1];
        if (action.kind == ControlKind::edit_box) {
            // A number alone asks for the text on the next line, where an empty answer clears the
            // box.
            if (!has_rest) {
                terminal.write(u"Text: ");
                const Terminal::Read text_read = terminal.read_line(rest);
                if (text_read == Terminal::Read::end) {
                    terminal.write(u"\n");
                    dialog.close();
                    return;
                }
                if (text_read == Terminal::Read::too_long) {
                    terminal.write(too_long_message);
                    continue;
                }
            }
            // Replaces the whole text, and may keep less than was typed: digits only in a number
            // box, and no more than the box holds.
            dialog.type_text(action.id, rest);
        } else if (has_rest) {
            terminal.write(u"Only a box takes text.\n");
        } else {
            dialog.click(action.id);
        }
    }
}

} // namespace portable
