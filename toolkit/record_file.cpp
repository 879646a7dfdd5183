#include "toolkit/record_file.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

namespace coilfit::toolkit {
namespace {

constexpr char CommentMark = '#';

std::string_view Trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view Unquote(std::string_view field) {
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') return Trim(field.substr(1, field.size() - 2));
    return field;
}

// Commas or semicolons when the line has them, otherwise runs of white space.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    const char separator = line.find(',') != std::string_view::npos   ? ','
                           : line.find(';') != std::string_view::npos ? ';'
                                                                      : ' ';
    if (separator != ' ') {
        for (std::size_t start = 0;;) {
            const std::size_t end = line.find(separator, start);
            fields.push_back(Unquote(Trim(line.substr(start, end - start))));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        return fields;
    }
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
    if (std::strchr("+-.0123456789", field.front()) != nullptr) return true;
    std::string start(field.substr(0, 3));
    for (char& c : start) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return start == "inf" || start == "nan";
}

// A sample value: the whole field, finite, '.' as the decimal point.
std::optional<double> ParseSample(std::string_view field) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty() || field.front() == '+') return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A field as a message can show it: control bytes as '?', at most a few dozen characters.
std::string Shown(std::string_view field) {
    constexpr std::size_t MaxShown = 40;
    std::string shown;
    for (char c : field.substr(0, MaxShown)) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return field.size() > MaxShown ? shown + "..." : shown;
}

std::string Where(const std::string& path, int line) { return path + ":" + std::to_string(line); }

// Which field of a line holds the sample: a column number is fixed from the
// start, a column name is found in a header line, no column means one field.
class ColumnChoice {
public:
    ColumnChoice(const std::string& column, const std::string& path) : name_(column), path_(path) {
        if (column.empty()) return;
        int number = 0;
        const auto [end, error] = std::from_chars(column.data(), column.data() + column.size(), number);
        if (error == std::errc() && end == column.data() + column.size()) {
            if (number < 1) throw InputError("--column '" + column + "': columns are numbered from 1");
            index_ = number - 1;
            name_.clear();
        }
    }

    // Learns the index of a named column from a header line.
    void SeeHeader(const std::vector<std::string_view>& fields) {
        if (name_.empty() || index_ >= 0) return;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k] == name_) index_ = static_cast<int>(k);
        }
    }

    // The field that holds the sample, or empty when the line has none.
    std::optional<std::string_view> Pick(const std::vector<std::string_view>& fields) const {
        if (index_ < 0) {
            if (fields.size() != 1) return std::nullopt;
            return fields.front();
        }
        if (static_cast<std::size_t>(index_) >= fields.size()) return std::nullopt;
        return fields[static_cast<std::size_t>(index_)];
    }

    // Why Pick found nothing on a data line.
    std::string Missing(const std::vector<std::string_view>& fields, int line) const {
        if (!name_.empty() && index_ < 0) {
            return path_ + ": no header line names the column '" + name_ + "'";
        }
        if (index_ < 0) {
            return Where(path_, line) + ": " + std::to_string(fields.size()) +
                   " fields; choose the column of the samples with --column (the decimal point is always '.')";
        }
        return Where(path_, line) + ": no column " + std::to_string(index_ + 1) + " (the line has " +
               std::to_string(fields.size()) + (fields.size() == 1 ? " field)" : " fields)");
    }

private:
    std::string name_;
    const std::string& path_;
    int index_ = -1;
};

std::string ReadWholeFile(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw InputError(path + ": cannot open: " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    while (true) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, got);
        if (got < sizeof buffer) break;
    }
    if (std::ferror(file.get())) throw InputError(path + ": cannot read: " + std::strerror(errno));
    if (text.empty()) throw InputError(path + ": empty file, no samples");
    return text;
}

// ---- JSON records ----------------------------------------------------------

using Json = nlohmann::json;

std::optional<int> IntegerKey(const Json& record, const char* key, const std::string& path) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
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
    if (static_cast<std::size_t>(*sampleCount) > record.samples.size()) {
        throw InputError(record.path + ": 'sampleCount' is " + std::to_string(*sampleCount) + " but 'samples' holds " +
                         std::to_string(record.samples.size()) + " values");
    }
    record.samples.resize(static_cast<std::size_t>(*sampleCount));
}

}  // namespace

void CheckSampleCount(const RecordFile& record) {
    if (record.samples.size() > static_cast<std::size_t>(MaxRecordSamples)) {
        throw InputError(record.path + ": " + std::to_string(record.samples.size()) + " samples; at most " +
                         std::to_string(MaxRecordSamples) + " can be analysed, so nothing was analysed");
    }
}

RecordFile ParseTextRecord(std::string_view text, const std::string& path, const std::string& column) {
    RecordFile record;
    record.path = path;
    ColumnChoice choice(column, path);
    bool inData = false;
    int lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        // Lines end in LF, CR LF or a lone CR.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
        ++lineNumber;
        line = Trim(line.substr(0, line.find(CommentMark)));
        if (line.empty()) continue;
        const std::vector<std::string_view> fields = SplitFields(line);
        if (!inData) choice.SeeHeader(fields);
        const std::optional<std::string_view> field = choice.Pick(fields);
        // Before the first sample, a line that does not start with a number is a header.
        if (!inData && !StartsLikeNumber(field ? *field : fields.front())) continue;
        if (!field) throw InputError(choice.Missing(fields, lineNumber));
        const std::optional<double> sample = ParseSample(*field);
        if (!sample) {
            throw InputError(Where(path, lineNumber) + ": '" + Shown(*field) + "' is not a number");
        }
        inData = true;
        record.samples.push_back(*sample);
    }
    if (record.samples.empty()) throw InputError(path + ": no samples found");
    CheckSampleCount(record);
    return record;
}

RecordFile ParseJsonRecord(std::string_view text, const std::string& path) {
    Json json;
    try {
        json = Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        std::string message = e.what();
        const std::size_t bracket = message.find("] ");
        if (message.starts_with("[json.exception") && bracket != std::string::npos) message.erase(0, bracket + 2);
        throw InputError(path + ": not a valid JSON record: " + message);
    }
    if (!json.is_object()) throw InputError(path + ": a JSON record must be an object");
    RecordFile record;
    record.path = path;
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
    CheckSampleCount(record);
    return record;
}

RecordFile ReadRecordFile(const std::string& path, const std::string& column) {
    const std::string text = ReadWholeFile(path);
    const std::size_t first = text.find_first_not_of(" \t\r\n\f");
    if (first == std::string::npos) throw InputError(path + ": empty file, no samples");
    if (text[first] == '{') return ParseJsonRecord(text, path);
    return ParseTextRecord(text, path, column);
}

}  // namespace coilfit::toolkit
