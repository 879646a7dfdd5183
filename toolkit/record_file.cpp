#include "toolkit/record_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

namespace coilfit::toolkit {
namespace {

constexpr char CommentMark = '#';
constexpr std::string_view Utf8Mark = "\xef\xbb\xbf";

// A time axis may jitter by this share of a step (times printed with few
// digits); a missing or doubled sample moves it by a whole step.
constexpr double AxisJitter = 0.25;

// A rate read from the file matches a rate code within this share.
constexpr double RateMatchTolerance = 1e-3;

// Bounds of a JSON record: nesting and the length of one string.
constexpr int MaxJsonDepth = 32;
constexpr std::size_t MaxJsonString = 64 * 1024;

// ---- fields and numbers ----------------------------------------------------

std::string_view Trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Takes off one pair of quotes around the whole field, then the blanks inside them. The length
// check keeps a single '"' from counting as both its own opening and closing mark.
std::string_view Unquote(std::string_view field) {
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') return Trim(field.substr(1, field.size() - 2));
    return field;
}

// Changes ASCII letters only, so the locale has no influence on how names are matched.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The separator of a row: ';', then tabs (with spaces: white space, ' '),
// then ',', else white space. Where ',' is not the separator it is the
// decimal mark.
char SeparatorOf(std::string_view row) {
    // The order settles rows that hold several of these marks: "0,5;1,2" is split at ';' into 0.5
    // and 1.2, with ',' as the decimal mark. Looking for ',' first would give three fields.
    if (row.find(';') != std::string_view::npos) return ';';
    if (row.find('\t') != std::string_view::npos) return ' ';
    if (row.find(',') != std::string_view::npos) return ',';
    return ' ';
}

// The fields of a line; empty fields at its end (a trailing separator) are dropped.
std::vector<std::string_view> SplitFields(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    // With a visible separator an empty field inside the row counts, so the columns after it keep
    // their places: "1,,3" has three fields, while "1,2," has two.
    if (separator != ' ') {
        for (std::size_t start = 0;;) {
            const std::size_t end = line.find(separator, start);
            // At the last field `end` is npos; the length is then larger than what is left, and
            // substr stops at the end of the line.
            fields.push_back(Unquote(Trim(line.substr(start, end - start))));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        while (!fields.empty() && fields.back().empty()) fields.pop_back();
        return fields;
    }
    // With white space a run of blanks is one gap, so columns padded to a fixed width split
    // correctly.
    std::size_t k = 0;
    while (k < line.size()) {
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
        const std::size_t start = k;
        while (k < line.size() && line[k] != ' ' && line[k] != '\t') ++k;
        if (k > start) fields.push_back(Unquote(line.substr(start, k - start)));
    }
    return fields;
}

// Digits, a sign or a point; also "inf" and "nan", which are refused as
// samples rather than skipped as a header.
bool StartsLikeNumber(std::string_view field) {
    if (field.empty()) return false;
    // Only the first character counts. A damaged value such as "12x" in the sample column thus
    // opens the table and is reported as not a number, instead of passing as a header.
    if (std::strchr("+-.0123456789", field.front()) != nullptr) return true;
    std::string start(field.substr(0, 3));
    for (char& c : start) c = Lower(c);
    return start == "inf" || start == "nan";
}

enum class NumberStatus { Read, NotANumber, OutOfRange };

// The defaults describe a failed read, so `return {}` in ReadNumber means "not a number".
struct Number {
    NumberStatus status = NumberStatus::NotANumber;
    double value = 0.0;
};

// The whole field as a finite double with one optional sign; with
// `decimalComma`, a single ',' (and no '.') is the decimal mark.
Number ReadNumber(std::string_view field, bool decimalComma) {
    // Holds the text with its comma replaced. `field` is pointed at it below, so it must live
    // until the number has been parsed.
    std::string copy;
    if (decimalComma && field.find(',') != std::string_view::npos) {
        // "1.234,5" and "1,2,3" are refused: which mark groups thousands and which is the decimal
        // one is not guessed.
        if (field.find('.') != std::string_view::npos || field.find(',') != field.rfind(',')) return {};
        copy = std::string(field);
        copy[copy.find(',')] = '.';
        field = copy;
    }
    // std::from_chars takes a leading '-' but no '+', so the plus is removed by hand. The check
    // after it refuses "+", "++5" and "+-5", which would otherwise slip through as shorter text.
    const bool plus = !field.empty() && field.front() == '+';
    if (plus) field.remove_prefix(1);
    if (field.empty() || field.front() == '+' || (plus && field.front() == '-')) return {};
    double value = 0.0;
    // std::from_chars ignores the locale: '.' is the decimal mark on any machine, which is why a
    // comma had to be replaced before.
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be used up, so "5V" is not a number. This test comes before the range
    // test: "1e400" is out of range, while "1e400x" is not a number.
    if (end != field.data() + field.size()) return {};
    if (error == std::errc::result_out_of_range) return {NumberStatus::OutOfRange, 0.0};
    // std::from_chars also reads "inf" and "nan"; the finite test keeps them out of the samples.
    if (error != std::errc() || !std::isfinite(value)) return {};
    return {NumberStatus::Read, value};
}

// Text as a message can show it: control bytes as '?', at most `limit` characters.
std::string Tamed(std::string_view text, std::size_t limit) {
    std::string shown;
    for (char c : text.substr(0, limit)) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return text.size() > limit ? shown + "..." : shown;
}

// A field as a message shows it: at most a few dozen characters.
std::string Shown(std::string_view field) {
    constexpr std::size_t MaxShown = 40;
    return Tamed(field, MaxShown);
}

std::string Where(const std::string& path, int line) { return path + ":" + std::to_string(line); }

std::string Plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Problem(NumberStatus status) { return status == NumberStatus::OutOfRange ? "is out of range" : "is not a number"; }

// ---- what the lines before the table say -------------------------------------

// Names of preamble rows and header columns, lower case without spaces,
// '_', '-' or ':', and what their values give.
enum class Meaning { Interval, Rate, StartTime, TriggerIndex, RecordLength };

struct PreambleName {
    std::string_view name;
    Meaning meaning;
};

// The names must be spelled as NormalName returns them; one with a capital or a space would never
// match. The array's size is part of its type, so a new entry must raise it.
constexpr std::array<PreambleName, 13> PreambleNames{{
    {"sampleinterval", Meaning::Interval},
    {"samplinginterval", Meaning::Interval},
    {"xincrement", Meaning::Interval},
    {"increment", Meaning::Interval},
    {"samplerate", Meaning::Rate},
    {"samplingrate", Meaning::Rate},
    {"xorigin", Meaning::StartTime},
    {"start", Meaning::StartTime},
    {"starttime", Meaning::StartTime},
    {"triggerpoint", Meaning::TriggerIndex},
    {"triggerindex", Meaning::TriggerIndex},
    {"zeroindex", Meaning::TriggerIndex},
    {"recordlength", Meaning::RecordLength},
}};

// Column names of the axes: a time column gives the rate, an index column
// only counts the samples; neither holds them. A column that no name marks
// is an axis by its content (AxisByContent).
constexpr std::array<std::string_view, 6> TimeNames{"time", "t", "s", "second", "seconds", "sec"};
constexpr std::array<std::string_view, 8> IndexNames{"x", "sequence", "index", "sample", "samples", "no", "no.", "point"};

// Units of a time axis, lower case, in seconds.
struct TimeUnit {
    std::string_view name;
    double seconds;
};
constexpr std::array<TimeUnit, 10> TimeUnits{{
    {"s", 1.0},
    {"sec", 1.0},
    {"second", 1.0},
    {"seconds", 1.0},
    {"ms", 1e-3},
    {"us", 1e-6},
    {"\xc2\xb5s", 1e-6},  // micro sign
    {"\xce\xbcs", 1e-6},  // Greek mu
    {"ns", 1e-9},
    {"ps", 1e-12},
}};

std::string Lowered(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = Lower(c);
    return lower;
}

std::optional<double> TimeUnitSeconds(std::string_view unit) {
    const std::string lower = Lowered(Trim(unit));
    for (const TimeUnit& entry : TimeUnits) {
        if (entry.name == lower) return entry.seconds;
    }
    return std::nullopt;
}

// A header as its name and its unit: "Zeit [s]", "Time (s)", "Time/s",
// "time_s" (a unit after the last '_' only where it is a time unit or volts).
struct HeaderParts {
    std::string_view name;
    std::string_view unit;
};

HeaderParts SplitHeader(std::string_view header) {
    header = Trim(header);
    const std::size_t open = header.find_first_of("([");
    if (open != std::string_view::npos && open > 0) {
        const std::size_t close = header.find_first_of(")]", open);
        return {Trim(header.substr(0, open)), Trim(header.substr(open + 1, close == std::string_view::npos
                                                                            ? std::string_view::npos
                                                                            : close - open - 1))};
    }
    const std::size_t slash = header.find('/');
    if (slash != std::string_view::npos && slash > 0) return {Trim(header.substr(0, slash)), Trim(header.substr(slash + 1))};
    const std::size_t underscore = header.rfind('_');
    if (underscore != std::string_view::npos && underscore > 0) {
        const std::string_view unit = header.substr(underscore + 1);
        const std::string lower = Lowered(unit);
        if (TimeUnitSeconds(unit) || lower == "v" || lower == "mv") return {header.substr(0, underscore), unit};
    }
    return {header, {}};
}

// "Time (s)" -> "time"; "Sample Interval:" -> "sampleinterval".
std::string NormalName(std::string_view name) {
    std::string normal;
    for (char c : SplitHeader(name).name) {
        if (c != ' ' && c != '_' && c != '-' && c != ':' && c != '\t') normal += Lower(c);
    }
    return normal;
}

std::optional<Meaning> PreambleMeaning(std::string_view name) {
    const std::string normal = NormalName(name);
    for (const PreambleName& entry : PreambleNames) {
        if (entry.name == normal) return entry.meaning;
    }
    return std::nullopt;
}

// Compares in the form NormalName gives, so "Time (s)" is found as "time". The names in the list
// must already be in that form.
template <std::size_t N>
bool Named(std::string_view name, const std::array<std::string_view, N>& names) {
    const std::string normal = NormalName(name);
    for (std::string_view candidate : names) {
        if (candidate == normal) return true;
    }
    return false;
}

// What the preamble, the headers and the comments before the table say.
struct Preamble {
    std::optional<double> interval;  // s
    std::optional<double> rate;      // samples per second
    std::optional<double> startTime;  // s, of the first sample
    std::optional<double> triggerIndex;
    std::optional<double> recordLength;
    // These views, like those in `units`, point into the text being parsed, so a Preamble must not
    // outlive that text.
    std::vector<std::string_view> header;  // the last header row before the table
    std::vector<std::string_view> units;   // names in the row of values under it
    // Set once the row under the header has been taken as its values. It keeps a further row from
    // being read as values too; that row becomes a new header instead.
    bool valuesUnderHeader = false;
};

// Each value has one place, so a later line replaces what an earlier one with the same meaning
// gave.
void Note(Preamble& p, Meaning meaning, double value) {
    switch (meaning) {
        case Meaning::Interval: p.interval = value; break;
        case Meaning::Rate: p.rate = value; break;
        case Meaning::StartTime: p.startTime = value; break;
        case Meaning::TriggerIndex: p.triggerIndex = value; break;
        case Meaning::RecordLength: p.recordLength = value; break;
    }
}

// A line before the table: a key/value preamble row, the values under a
// header's named columns ("Start,Increment" over "-1e-05,5e-09"), or a header.
void ReadPreambleRow(Preamble& p, const std::vector<std::string_view>& fields, bool decimalComma) {
    if (fields.size() == 2) {
        const Number value = ReadNumber(fields[1], decimalComma);
        // Two fields with a number in the second are a key and its value. An unknown key is
        // dropped, and the return keeps it from replacing the header remembered so far.
        if (value.status == NumberStatus::Read) {
            if (const std::optional<Meaning> meaning = PreambleMeaning(fields[0])) Note(p, *meaning, value.value);
            return;
        }
    }
    if (!p.header.empty() && !p.valuesUnderHeader) {
        bool any = false;
        // Header "X,CH1,Start,Increment" over "Sequence,Volt,-1e-05,5e-09": the third field is
        // noted as start time and the fourth as interval. The row is then kept as `units`, so
        // "Volt" can name the second column as well. Fields without a header name above them are
        // ignored.
        for (std::size_t k = 0; k < fields.size() && k < p.header.size(); ++k) {
            const std::optional<Meaning> meaning = PreambleMeaning(p.header[k]);
            const Number value = ReadNumber(fields[k], decimalComma);
            if (meaning && value.status == NumberStatus::Read) {
                Note(p, *meaning, value.value);
                any = true;
            }
        }
        if (any) {
            p.units = fields;
            p.valuesUnderHeader = true;
            return;
        }
    }
    // Anything else becomes the new header, and the units of the old one no longer apply. The
    // header nearest the table therefore names its columns.
    p.header = fields;
    p.units.clear();
    p.valuesUnderHeader = false;
}

// The fields beside the table in one of its rows: a key and its value
// ("Sample Interval,4e-09"); other notes there ("Source,CH1") are passed over.
void ReadSidePreamble(Preamble& p, const std::vector<std::string_view>& fields, std::size_t firstColumn,
                      bool decimalComma) {
    std::size_t end = firstColumn;
    while (end > 0 && fields[end - 1].empty()) --end;
    if (end != 2) return;
    const Number value = ReadNumber(fields[1], decimalComma);
    if (value.status != NumberStatus::Read) return;
    if (const std::optional<Meaning> meaning = PreambleMeaning(fields[0])) Note(p, *meaning, value.value);
}

// The name of column `k` in the header row or the row of units under it.
bool ColumnNamed(const Preamble& p, std::size_t k, const auto& test) {
    // Both rows may be shorter than the rows of the table, hence the two size checks; a column
    // without a name fails the test.
    return (k < p.header.size() && test(p.header[k])) || (k < p.units.size() && test(p.units[k]));
}

bool IsTimeColumn(const Preamble& p, std::size_t k) {
    return ColumnNamed(p, k, [](std::string_view name) { return Named(name, TimeNames); });
}

bool IsIndexColumn(const Preamble& p, std::size_t k) {
    return ColumnNamed(p, k, [](std::string_view name) { return Named(name, IndexNames); });
}

// A comment before the table: test conditions or the announced count.
void ReadHeaderComment(std::string_view comment, RecordFile& record, std::optional<double>& announced, int line) {
    comment = Trim(comment);
    constexpr std::string_view ConditionsMark = "conditions:";
    // Only the simulator's form, option by option; other notes on conditions are comments.
    if (comment.starts_with(ConditionsMark) && Trim(comment.substr(ConditionsMark.size())).starts_with("--")) {
        try {
            const TestConditions given = ParseConditionsText(comment.substr(ConditionsMark.size()));
            // A second conditions comment may add conditions, not change them.
            const TestConditions& before = record.conditions;
            const auto again = [](const char* option) {
                return InputError(std::string("'") + option + "' is given twice");
            };
            if (given.rateCode && before.rateCode) throw again("--rate");
            if (given.voltageFactor1 && before.voltageFactor1) throw again("--voltage");
            if (given.capacitanceCode && before.capacitanceCode) throw again("--capacitor");
            if (given.dischargeIndex && before.dischargeIndex) throw again("--discharge-index");
            record.conditions = Overlay(record.conditions, given);
        } catch (const InputError& e) {
            throw InputError(Where(record.path, line) + ": in the conditions comment: " + e.what());
        }
        return;
    }
    std::size_t digits = 0;
    while (digits < comment.size() && comment[digits] >= '0' && comment[digits] <= '9') ++digits;
    const std::string_view rest = comment.substr(digits);
    const bool counted = rest == " samples" || rest == " sample" || rest.starts_with(" samples,") ||
                         rest.starts_with(" sample,");
    if (digits > 0 && digits < 10 && counted) {
        int count = 0;
        std::from_chars(comment.data(), comment.data() + digits, count);
        announced = count;
    }
}

// ---- the table ---------------------------------------------------------------

// The lines of a text record one after the other, each with its comment cut
// off and its white space trimmed.
struct TextLine {
    int number = 0;
    std::string_view content;
    std::optional<std::string_view> comment;  // after '#'
};

class LineCursor {
public:
    explicit LineCursor(std::string_view text) : text_(text) {}

    bool Next(TextLine& line) {
        if (position_ >= text_.size()) return false;
        // Lines end in LF, CR LF or a lone CR. Found by one pass: find_first_of
        // looks each character up in its set, which took most of the reading.
        const auto lineEnd = [](char c) { return c == '\n' || c == '\r'; };
        std::size_t end = static_cast<std::size_t>(
            std::find_if(text_.begin() + static_cast<std::ptrdiff_t>(position_), text_.end(), lineEnd) - text_.begin());
        lastLineEnded_ = end != text_.size();
        const std::string_view whole = text_.substr(position_, end - position_);
        position_ = end + (text_.substr(end, 2) == "\r\n" ? 2 : 1);
        const std::size_t mark = whole.find(CommentMark);
        line.number = ++number_;
        line.content = Trim(whole.substr(0, mark));
        line.comment = mark == std::string_view::npos ? std::nullopt : std::optional(whole.substr(mark + 1));
        return true;
    }
    bool LastLineEnded() const { return lastLineEnded_; }

private:
    std::string_view text_;
    std::size_t position_ = 0;
    int number_ = 0;
    bool lastLineEnded_ = true;
};

// Where the table is: its first line, the separator of its fields, how many
// fields a row has and the first field that holds data. Fields before it are
// a preamble beside the table ("Record Length,2500,,-1e-05,0.04"), empty in
// the rows that it does not reach.
struct TableShape {
    int firstLine = 0;
    char separator = ' ';
    std::size_t width = 0;
    std::size_t firstColumn = 0;
};

std::size_t LeadingEmpty(const std::vector<std::string_view>& fields) {
    std::size_t k = 0;
    while (k < fields.size() && fields[k].empty()) ++k;
    return k;
}

// A row of a table of this shape: as many fields, numbers from the first column on.
bool FitsTable(const std::vector<std::string_view>& fields, const TableShape& shape) {
    if (fields.size() != shape.width) return false;
    for (std::size_t k = shape.firstColumn; k < fields.size(); ++k) {
        if (!StartsLikeNumber(fields[k])) return false;
    }
    return true;
}

// The table starts at the first row whose first field that is not empty
// starts with a number. Where that row starts with empty fields, the rows
// just above it that have numbers in the same columns belong to it too (a
// second pass finds them, so that no line is kept).
std::optional<TableShape> FindTable(std::string_view text) {
    std::optional<TableShape> shape;
    LineCursor lines(text);
    for (TextLine line; !shape && lines.Next(line);) {
        if (line.content.empty()) continue;
        const char separator = SeparatorOf(line.content);
        const std::vector<std::string_view> fields = SplitFields(line.content, separator);
        const std::size_t lead = LeadingEmpty(fields);
        if (lead < fields.size() && StartsLikeNumber(fields[lead])) {
            shape = TableShape{line.number, separator, fields.size(), lead};
        }
    }
    if (!shape || shape->firstColumn == 0) return shape;
    LineCursor again(text);
    int runStart = shape->firstLine;
    for (TextLine line; again.Next(line) && line.number < shape->firstLine;) {
        if (line.content.empty()) continue;
        if (!FitsTable(SplitFields(line.content, shape->separator), *shape)) {
            runStart = shape->firstLine;
        } else if (runStart == shape->firstLine) {
            runStart = line.number;
        }
    }
    shape->firstLine = runStart;
    return shape;
}

// The rows of the table as read: every field of each row, row after row.
struct Table {
    TableShape shape;
    std::vector<int> lines;  // of each row
    std::vector<std::string_view> fields;
    bool decimalComma = false;

    std::size_t Rows() const { return lines.size(); }
    std::string_view Field(std::size_t row, std::size_t k) const { return fields[row * shape.width + k]; }
};

enum class AxisKind { None, Time, Index };

// A column is an axis by its content where its values, at least three, rise
// in even steps: an index where they count 0, 1, 2 ... or from another whole
// number, a time axis otherwise.
AxisKind AxisByContent(const Table& t, std::size_t k) {
    constexpr std::size_t FewestAxisValues = 3;
    if (t.Rows() < FewestAxisValues) return AxisKind::None;
    std::vector<double> values;
    values.reserve(t.Rows());
    for (std::size_t r = 0; r < t.Rows(); ++r) {
        const Number value = ReadNumber(t.Field(r, k), t.decimalComma);
        if (value.status != NumberStatus::Read) return AxisKind::None;
        values.push_back(value.value);
    }
    const double step = (values.back() - values.front()) / static_cast<double>(values.size() - 1);
    if (!(step > 0.0) || !std::isfinite(step)) return AxisKind::None;
    bool counts = step == 1.0 && values.front() == std::trunc(values.front());
    for (std::size_t j = 0; j < values.size(); ++j) {
        const double expected = values.front() + static_cast<double>(j) * step;
        if (!(std::fabs(values[j] - expected) <= AxisJitter * step)) return AxisKind::None;
        if (j > 0 && !(values[j] > values[j - 1])) return AxisKind::None;
        counts = counts && values[j] == expected;
    }
    return counts ? AxisKind::Index : AxisKind::Time;
}

// The hint on ';' fits a table split at ',' whose fields hold no '.' or
// exponent: "1,5" may be one number with a decimal comma.
bool MayHoldDecimalCommas(const Table& t) {
    if (t.shape.separator != ',') return false;
    for (std::size_t k = t.shape.firstColumn; k < t.shape.width; ++k) {
        if (t.Field(0, k).find_first_of(".eE") != std::string_view::npos) return false;
    }
    return true;
}

// Which field of a row holds the sample: a column number (counted over the
// whole row), a column name looked up in the header, and with neither the
// one column of the table that is no axis.
std::size_t ChooseColumn(const std::string& column, const Preamble& p, const Table& t, const std::string& path) {
    const std::size_t fields = t.shape.width;
    const std::size_t first = t.shape.firstColumn;
    const std::string where = Where(path, t.lines.front());
    if (!column.empty()) {
        int number = 0;
        const auto [end, error] = std::from_chars(column.data(), column.data() + column.size(), number);
        if (error == std::errc() && end == column.data() + column.size()) {
            if (number < 1) throw InputError("--column '" + column + "': columns are numbered from 1");
            if (static_cast<std::size_t>(number) > fields) {
                throw InputError(where + ": no column " + column + " (the rows have " +
                                 Plural(fields, "field)", "fields)"));
            }
            if (static_cast<std::size_t>(number) <= first) {
                throw InputError(where + ": column " + column + " is beside the table; its numbers are in columns " +
                                 std::to_string(first + 1) + " to " + std::to_string(fields));
            }
            return static_cast<std::size_t>(number - 1);
        }
        for (std::size_t k = first; k < fields; ++k) {
            if (ColumnNamed(p, k, [&](std::string_view name) { return name == column; })) return k;
        }
        throw InputError(path + ": no header line names the column '" + column + "'");
    }
    if (fields - first == 1) return first;
    // The header's names first; the content decides only between the columns they leave.
    std::vector<std::size_t> named;
    for (std::size_t k = first; k < fields; ++k) {
        if (!IsTimeColumn(p, k) && !IsIndexColumn(p, k)) named.push_back(k);
    }
    if (named.size() == 1) return named.front();
    std::vector<std::size_t> left;
    for (const std::size_t k : named) {
        if (AxisByContent(t, k) == AxisKind::None) left.push_back(k);
    }
    if (left.size() == 1) return left.front();
    throw InputError(where + ": " + Plural(fields - first, "field", "fields") +
                     "; choose the column of the samples with --column" +
                     (MayHoldDecimalCommas(t) ? " (where ',' is the decimal mark, separate the fields with ';')" : ""));
}

// The time axis beside the samples: a column named as one, or else the first
// that its content shows to be one.
std::optional<std::size_t> ChooseTimeColumn(const Preamble& p, const Table& t, std::size_t sampleColumn) {
    for (std::size_t k = t.shape.firstColumn; k < t.shape.width; ++k) {
        if (k != sampleColumn && IsTimeColumn(p, k)) return k;
    }
    for (std::size_t k = t.shape.firstColumn; k < t.shape.width; ++k) {
        if (k != sampleColumn && !IsIndexColumn(p, k) && AxisByContent(t, k) == AxisKind::Time) return k;
    }
    return std::nullopt;
}

// Seconds per unit of the time column: the unit in its header ("t (us)",
// "Time/s", "time_s") or the units row under it; seconds when none is given.
double TimeColumnSeconds(const Preamble& p, std::size_t k) {
    for (const std::vector<std::string_view>* names : {&p.header, &p.units}) {
        if (k >= names->size()) continue;
        const HeaderParts parts = SplitHeader((*names)[k]);
        if (const std::optional<double> seconds = TimeUnitSeconds(parts.unit)) return *seconds;
        if (const std::optional<double> seconds = TimeUnitSeconds(parts.name); seconds && parts.unit.empty()) {
            return *seconds;
        }
    }
    return 1.0;
}

// The numbers of column `k`, each as it must be read; `what` names them in a message.
std::vector<double> ReadColumn(const Table& t, std::size_t k, double scale, const std::string& path,
                               std::string_view what) {
    std::vector<double> values;
    values.reserve(t.Rows());
    for (std::size_t r = 0; r < t.Rows(); ++r) {
        const Number value = ReadNumber(t.Field(r, k), t.decimalComma);
        if (value.status != NumberStatus::Read) {
            throw InputError(Where(path, t.lines[r]) + ": " + std::string(what) + "'" + Shown(t.Field(r, k)) + "' " +
                             Problem(value.status));
        }
        values.push_back(value.value * scale);
    }
    return values;
}

// The rate and the trigger that the file itself gives, as conditions. The
// command line's options replace them.
struct Axis {
    std::optional<double> interval;
    std::optional<double> startTime;
    std::string source;  // for messages: "time column", "sample interval"
};

Axis AxisOf(const Preamble& p, const std::vector<double>& times, RecordFile& record) {
    Axis axis;
    // The sources are tried in order: declared rate, declared interval, time column. Zero or a
    // negative value counts as not declared and falls through to the next.
    if (p.rate && *p.rate > 0.0) {
        axis.interval = 1.0 / *p.rate;
        axis.source = "sample rate";
    } else if (p.interval && *p.interval > 0.0) {
        axis.interval = *p.interval;
        axis.source = "sample interval";
    } else if (times.size() >= 2) {
        // The mean step over all gaps, of which there is one fewer than there are times. An axis
        // that runs backwards or stands still fails the test on the next line.
        const double step = (times.back() - times.front()) / static_cast<double>(times.size() - 1);
        bool even = step > 0.0 && std::isfinite(step);
        // Each time is compared with its ideal place counted from the first one, so small rounding
        // errors do not add up. With a sample missing, 0, 1, 2, 4, 5 has the step 1.25; the third
        // time should be 2.5 but is 2, and 0.5 exceeds the permitted 0.3125.
        for (std::size_t k = 0; even && k < times.size(); ++k) {
            even = std::fabs(times[k] - (times.front() + static_cast<double>(k) * step)) <= AxisJitter * step;
        }
        if (!even) {
            // A note and not an error, because rate and trigger can also come from the conditions.
            // The axis returned is empty, so nothing is derived from uneven times.
            record.conditionNotes.push_back("the time column is not evenly spaced");
            return axis;
        }
        axis.interval = step;
        axis.startTime = times.front();
        axis.source = "time column";
        return axis;
    }
    // Used when rate or interval were declared, or when there are too few times for a step. A
    // declared start time goes before the first entry of the time column.
    axis.startTime = p.startTime ? p.startTime : times.empty() ? std::nullopt : std::optional<double>(times.front());
    return axis;
}

// Fills only what is still unset, so a conditions comment in the file outranks the axis. The
// samples must be complete by now, because the trigger is checked against their number.
void TakeConditionsOfTheAxis(const Preamble& p, const std::vector<double>& times, RecordFile& record) {
    const Axis axis = AxisOf(p, times, record);
    if (axis.interval && !record.conditions.rateCode) {
        const double rate = 1.0 / *axis.interval;
        // A rate that matches no code is only noted, and rateCode stays unset. An interval of 1e-8
        // s, for instance, is a rate of 1e8 per second and would be shown as 100 MHz.
        if (const std::optional<int> code = RateCodeOf(rate, RateMatchTolerance)) {
            record.conditions.rateCode = code;
        } else {
            char text[160];
            std::snprintf(text, sizeof text, "the %s gives %.6g MHz, not one of the rates the analysis takes (",
                          axis.source.c_str(), rate / 1e6);
            record.conditionNotes.push_back(text + RatesText() + ")");
        }
    }
    if (record.conditions.dischargeIndex) return;
    const double count = static_cast<double>(record.samples.size());
    // A declared trigger index goes before one worked out from the times.
    std::optional<double> trigger = p.triggerIndex;
    if (!trigger && axis.interval && axis.startTime) {
        // The trigger sits at time zero.
        const double index = -*axis.startTime / *axis.interval;
        // With a start of -1e-05 s and an interval of 5e-09 s, time zero falls on sample 2000. The
        // half steps at both ends admit just the values that round to a sample of the record. A
        // time axis that does not contain zero gives no trigger and no note.
        if (index > -0.5 && index < count - 0.5) trigger = std::nearbyint(index);
    }
    // A declared trigger has not been rounded or limited yet, so it must be a whole number inside
    // the record before it becomes an index.
    if (trigger && *trigger >= 0.0 && *trigger < count && *trigger == std::trunc(*trigger)) {
        record.conditions.dischargeIndex = static_cast<int>(*trigger);
    } else if (trigger) {
        record.conditionNotes.push_back("the trigger point lies outside the record");
    }
}

// The announced count may come from a field read as a double. This format shows 5000 as "5000"
// without decimals, but keeps the fraction of a count that is not whole.
std::string DescribeCount(double count) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", count);
    return text;
}

// ---- files -------------------------------------------------------------------

std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string Megabytes(long long bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

std::string ReadInputFile(const std::string& given, long long maxBytes, std::string_view kind) {
    const bool standardInput = given == StandardInputPath;
    const std::string path = standardInput ? std::string(StandardInputName) : given;
    // Opened without waiting, so that a pipe with no writer cannot hang the tool;
    // standard input is the caller's pipe or file, read as it comes.
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw InputError(path + ": cannot open: " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != STDIN_FILENO) ::close(fd);
        }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw InputError(path + ": cannot read: " + std::strerror(errno));
    if (standardInput && ::isatty(fd)) {
        throw InputError(path + " is a terminal; pipe " + std::string(kind) + " into it, or give its path");
    }
    if (!standardInput && !S_ISREG(info.st_mode)) {
        throw InputError(path + ": " + KindOf(info.st_mode) + ", not " + std::string(kind) + "; give a regular file");
    }
    const auto tooLarge = [&](long long bytes) {
        return InputError(path + ": " + Megabytes(bytes) + "; " + std::string(kind) + " holds at most " +
                          Megabytes(maxBytes) + ", so nothing was read");
    };
    if (S_ISREG(info.st_mode) && info.st_size > maxBytes) throw tooLarge(info.st_size);
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && standardInput && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A caller's pipe left non-blocking: wait for what it sends.
            pollfd ready{fd, POLLIN, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (got < 0) throw InputError(path + ": cannot read: " + std::strerror(errno));
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // The file may grow while it is read.
        if (static_cast<long long>(text.size()) > maxBytes) throw tooLarge(static_cast<long long>(text.size()));
    }
    return text;
}

namespace {

// A UTF-8 mark is dropped; UTF-16 (with or without its mark) and other
// text holding NUL bytes is refused, as its digits would be misread.
std::string_view WithoutByteOrderMark(std::string_view text, const std::string& path) {
    if (text.starts_with(Utf8Mark)) text.remove_prefix(Utf8Mark.size());
    // In UTF-16 an ASCII character is stored with a zero byte beside it, so the search for NUL
    // finds such text even without a mark.
    if (text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff") ||
        text.find('\0') != std::string_view::npos) {
        throw InputError(path + ": UTF-16 or binary data; save the record as UTF-8 or ASCII text");
    }
    return text;
}

// ---- JSON records ----------------------------------------------------------

using Json = nlohmann::json;

// An absent key gives an empty result, while a key with a wrong type, a fraction or too large a
// value throws. A branch that does not return falls through to the throw at the end.
std::optional<int> IntegerKey(const Json& record, const char* key, const std::string& path) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    // Must come before the signed case: the library also counts unsigned values as integers, and
    // one beyond the signed 64-bit range would change its value if read as signed.
    if (it->is_number_unsigned()) {
        const std::uint64_t value = it->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(value);
    } else if (it->is_number_integer()) {
        const std::int64_t value = it->get<std::int64_t>();
        if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
            return static_cast<int>(value);
        }
    } else if (it->is_number_float()) {
        const double value = it->get<double>();
        // Accepts a whole number written with a point, such as 100.0, and refuses 100.5. The range
        // is tested before the cast, because casting a double that does not fit an int is
        // undefined.
        if (value == std::trunc(value) && value >= std::numeric_limits<int>::min() &&
            value <= std::numeric_limits<int>::max()) {
            return static_cast<int>(value);
        }
    }
    throw InputError(path + ": '" + key + "' must be a whole number within the 32-bit range");
}

std::optional<double> RealKey(const Json& record, const char* key, const std::string& path) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    if (!it->is_number()) throw InputError(path + ": '" + key + "' must be a number");
    return it->get<double>();
}

std::vector<double> SamplesKey(const Json& record, const std::string& path) {
    const auto it = record.find("samples");
    if (it == record.end()) throw InputError(path + ": no 'samples' in the JSON record");
    if (!it->is_array()) throw InputError(path + ": 'samples' must be an array of numbers");
    std::vector<double> samples;
    samples.reserve(it->size());
    for (std::size_t k = 0; k < it->size(); ++k) {
        const Json& value = (*it)[k];
        // The type is tested first, as get<double> throws the library's own exception on a text or
        // an array. The index in the message counts from 0.
        if (!value.is_number() || !std::isfinite(value.get<double>())) {
            throw InputError(path + ": samples[" + std::to_string(k) + "] is not a number");
        }
        samples.push_back(value.get<double>());
    }
    return samples;
}

// sampleCount, when given, selects the leading samples, as the exported call
// reads exactly that many.
void ApplySampleCount(RecordFile& record, std::optional<int> sampleCount) {
    if (!sampleCount) return;
    if (*sampleCount < 0) throw InputError(record.path + ": 'sampleCount' must not be negative");
    // A count above the number of samples must be refused here, because resize would fill the
    // difference with zeros that look like measured samples. A count of 3 with five samples keeps
    // the first three.
    if (static_cast<std::size_t>(*sampleCount) > record.samples.size()) {
        throw InputError(record.path + ": 'sampleCount' is " + std::to_string(*sampleCount) + " but 'samples' holds " +
                         std::to_string(record.samples.size()) + " values");
    }
    record.samples.resize(static_cast<std::size_t>(*sampleCount));
}

// Where the parser is, for a message: the top-level key and the element of its array.
struct JsonPlace {
    std::string key;
    // Number of plain values already read from the array, which makes it the index, counted from
    // 0, of the value being read when an error occurs.
    std::size_t element = 0;
    bool inArray = false;

    std::string Text() const {
        if (key.empty()) return "";
        return " (in '" + Shown(key) + "'" + (inArray ? ", element " + std::to_string(element) : std::string()) + ")";
    }
};

// The library's message without its prefix, its quoted token cut short.
std::string LibraryMessage(const Json::exception& e) {
    constexpr std::size_t MaxMessage = 200;
    std::string message = e.what();
    const std::size_t bracket = message.find("] ");
    // Drops the library's tag with its error name and number, up to and including "] ".
    if (message.starts_with("[json.exception") && bracket != std::string::npos) message.erase(0, bracket + 2);
    const std::size_t quote = message.find('\'');
    // When the message ends in a quoted token, the token is shortened as any field is; it can be
    // very long, since the library quotes what it read last.
    if (quote != std::string::npos && message.size() > quote + 1 && message.back() == '\'') {
        const std::string_view token = std::string_view(message).substr(quote + 1, message.size() - quote - 2);
        message = message.substr(0, quote + 1) + Shown(token) + "'";
    }
    return Tamed(message, MaxMessage);
}

// Builds the JSON value as the library's own parser does, within the
// bounds of a record: nesting, the length of a text, keys given once (kept
// in a set per object, so that many keys take n log n time), and a number
// out of the range of a double refused as the text reader refuses it.
class RecordJsonReader {
public:
    using NumberInteger = Json::number_integer_t;
    using NumberUnsigned = Json::number_unsigned_t;
    using NumberFloat = Json::number_float_t;
    using String = Json::string_t;
    using Binary = Json::binary_t;

    RecordJsonReader(Json& result, const std::string& path) : dom_(result, true), path_(path) {}

    bool null() { return Value(dom_.null()); }
    bool boolean(bool value) { return Value(dom_.boolean(value)); }
    bool number_integer(NumberInteger value) { return Value(dom_.number_integer(value)); }
    bool number_unsigned(NumberUnsigned value) { return Value(dom_.number_unsigned(value)); }
    bool number_float(NumberFloat value, const String& text) {
        // The same rule as for a sample of a text record: 1e-400 is no zero.
        // Only a zero or subnormal value can have been cut out of range (an
        // overflow never gets here), so only those are read again.
        if (std::fpclassify(value) != FP_NORMAL && ReadNumber(text, false).status == NumberStatus::OutOfRange) {
            throw InputError(path_ + ": '" + Shown(text) + "' is out of range" + place_.Text());
        }
        return Value(dom_.number_float(value, text));
    }
    bool string(String& text) {
        if (text.size() > MaxJsonString) {
            throw InputError(path_ + ": a text of " + std::to_string(text.size()) + " bytes, more than a record holds" +
                             place_.Text());
        }
        return Value(dom_.string(text));
    }
    bool binary(Binary& value) { return Value(dom_.binary(value)); }
    bool start_object(std::size_t elements) {
        Open();
        keys_.emplace_back();
        return dom_.start_object(elements);
    }
    bool key(String& name) {
        if (!keys_.back().insert(name).second) {
            throw InputError(path_ + ": the key '" + Shown(name) + "' appears twice");
        }
        if (depth_ == 1) {
            place_.key = name;
            place_.inArray = false;
            place_.element = 0;
        }
        return dom_.key(name);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return Value(dom_.end_object());
    }
    bool start_array(std::size_t elements) {
        if (depth_ == 1) place_.inArray = true;
        Open();
        return dom_.start_array(elements);
    }
    bool end_array() {
        --depth_;
        if (depth_ == 1) place_.inArray = false;
        return Value(dom_.end_array());
    }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        return dom_.parse_error(position, token, e);  // throws `e` as its own type
    }

    const JsonPlace& Place() const { return place_; }

private:
    void Open() {
        if (depth_ >= MaxJsonDepth) {
            throw InputError(path_ + ": JSON nested deeper than " + std::to_string(MaxJsonDepth) + " levels" +
                             place_.Text());
        }
        ++depth_;
    }
    bool Value(bool kept) {
        if (depth_ == 2 && place_.inArray) ++place_.element;
        return kept;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    const std::string& path_;
    JsonPlace place_;
    int depth_ = 0;
    std::vector<std::set<std::string>> keys_;  // of each open object
};

Json ParseJson(std::string_view text, const std::string& path) {
    Json json;
    RecordJsonReader reader(json, path);
    try {
        Json::sax_parse(text.begin(), text.end(), &reader);
        return json;
    } catch (const Json::out_of_range& e) {
        // A number beyond the range of a double, such as 1e400.
        std::string message = LibraryMessage(e);
        const std::size_t quote = message.find('\'');
        if (quote != std::string::npos) message = message.substr(quote) + " is out of range";
        throw InputError(path + ": " + message + reader.Place().Text());
    } catch (const Json::exception& e) {
        throw InputError(path + ": not a valid JSON record: " + LibraryMessage(e) + reader.Place().Text());
    }
}

}  // namespace

void CheckSampleCount(const std::string& path, std::size_t count) {
    // As for a text record: nothing to analyse is bad input, not a failed fit.
    if (count == 0) throw InputError(path + ": no samples found");
    if (count > static_cast<std::size_t>(MaxRecordSamples)) {
        throw InputError(path + ": " + Plural(count, "sample", "samples") + "; at most " +
                         std::to_string(MaxRecordSamples) + " can be analysed, so nothing was analysed");
    }
}

void CheckSampleCount(const RecordFile& record) { CheckSampleCount(record.path, record.samples.size()); }

RecordFile ParseTextRecord(std::string_view text, const std::string& path, const std::string& column) {
    RecordFile record;
    record.path = path;
    Preamble preamble;
    std::optional<double> announced;
    const std::optional<TableShape> shape = FindTable(text);
    LineCursor lines(text);
    TextLine line;
    bool pending = false;  // `line` is the table's first line
    while (lines.Next(line)) {
        if (shape && line.number >= shape->firstLine) {
            pending = true;
            break;
        }
        if (line.comment) ReadHeaderComment(*line.comment, record, announced, line.number);
        if (line.content.empty()) continue;
        // Before the table, the separator is that of the line.
        const char lineSeparator = SeparatorOf(line.content);
        const std::vector<std::string_view> fields = SplitFields(line.content, lineSeparator);
        if (!fields.empty()) ReadPreambleRow(preamble, fields, lineSeparator != ',');
    }
    if (!shape) throw InputError(path + ": no samples found");

    Table table;
    table.shape = *shape;
    table.decimalComma = shape->separator != ',';
    // Rows past the most samples an analysis takes are checked and counted, not kept.
    std::size_t rows = 0;
    for (; pending; pending = lines.Next(line)) {
        if (line.content.empty()) continue;
        const std::vector<std::string_view> fields = SplitFields(line.content, shape->separator);
        if (fields.size() != shape->width) {
            throw InputError(Where(path, line.number) + ": " + Plural(fields.size(), "field", "fields") +
                             " where the rows of the table have " + std::to_string(shape->width) +
                             "; a row is damaged or the file mixes layouts");
        }
        if (shape->firstColumn > 0) ReadSidePreamble(preamble, fields, shape->firstColumn, table.decimalComma);
        if (++rows > static_cast<std::size_t>(MaxRecordSamples)) continue;
        table.lines.push_back(line.number);
        table.fields.insert(table.fields.end(), fields.begin(), fields.end());
    }
    CheckSampleCount(path, rows);
    const std::size_t sampleColumn = ChooseColumn(column, preamble, table, path);
    record.samples = ReadColumn(table, sampleColumn, 1.0, path, "");
    CheckSampleCount(record);
    std::vector<double> times;
    if (const std::optional<std::size_t> timeColumn = ChooseTimeColumn(preamble, table, sampleColumn)) {
        times = ReadColumn(table, *timeColumn, TimeColumnSeconds(preamble, *timeColumn), path, "time ");
    }
    const double count = static_cast<double>(record.samples.size());
    for (const std::optional<double>& declared : {announced, preamble.recordLength}) {
        if (declared && *declared != count) {
            throw InputError(path + ": " + Plural(record.samples.size(), "sample", "samples") + ", but the file announces " +
                             DescribeCount(*declared) +
                             (*declared > count ? "; it looks partly written or cut off, so nothing was analysed"
                                                : "; nothing was analysed"));
        }
    }
    if (!lines.LastLineEnded()) {
        record.warnings.push_back(path + ": the last line has no line end; if the file was still being written, "
                                         "the record may be cut short");
    }
    TakeConditionsOfTheAxis(preamble, times, record);
    return record;
}

RecordFile ParseJsonRecord(std::string_view text, const std::string& path) {
    const Json json = ParseJson(text, path);
    if (!json.is_object()) throw InputError(path + ": a JSON record must be an object");
    RecordFile record;
    record.path = path;
    // Keys that are absent leave their condition unset, so it can still be supplied elsewhere. The
    // aux values further down become 0 instead.
    record.conditions.dischargeIndex = IntegerKey(json, "dischargeIndex", path);
    record.conditions.rateCode = IntegerKey(json, "rateCode", path);
    record.conditions.voltageFactor1 = RealKey(json, "voltageFactor1", path);
    record.conditions.voltageFactor2 = RealKey(json, "voltageFactor2", path);
    record.conditions.voltageFactor3 = RealKey(json, "voltageFactor3", path);
    record.conditions.capacitanceCode = IntegerKey(json, "capacitanceCode", path);
    record.auxInt2 = IntegerKey(json, "auxInt2", path).value_or(0);
    record.auxInt3 = IntegerKey(json, "auxInt3", path).value_or(0);
    record.auxInt4 = IntegerKey(json, "auxInt4", path).value_or(0);
    record.auxReal1 = RealKey(json, "auxReal1", path).value_or(0.0);
    record.auxReal2 = RealKey(json, "auxReal2", path).value_or(0.0);
    record.auxReal3 = RealKey(json, "auxReal3", path).value_or(0.0);
    record.auxReal4 = RealKey(json, "auxReal4", path).value_or(0.0);
    record.samples = SamplesKey(json, path);
    ApplySampleCount(record, IntegerKey(json, "sampleCount", path));
    // Checked after the cut, so a longer array passes when sampleCount keeps few enough of it.
    CheckSampleCount(record);
    return record;
}

RecordFile ReadRecordFile(const std::string& given, const std::string& column) {
    const std::string contents = ReadInputFile(given, MaxRecordFileBytes, "a record file");
    const std::string path = given == StandardInputPath ? std::string(StandardInputName) : given;
    if (contents.empty()) throw InputError(path + ": empty file, no samples");
    const std::string_view text = WithoutByteOrderMark(contents, path);
    const std::size_t first = text.find_first_not_of(" \t\r\n\f");
    if (first == std::string::npos) throw InputError(path + ": empty file, no samples");
    if (text[first] == '{') {
        if (!column.empty()) {
            throw InputError(path + ": --column applies to text and CSV records; this is a JSON record");
        }
        return ParseJsonRecord(text, path);
    }
    return ParseTextRecord(text, path, column);
}

}  // namespace coilfit::toolkit
