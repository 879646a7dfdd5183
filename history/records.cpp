/*
 * Stores analysed batches in the results database and reads them back. CaptureRecord takes a
 * record's digest, time and, on request, its compressed samples and arguments; RunRecorder opens a
 * run and Complete writes its rows, marking the run complete in the last transaction.
 * SelectHistory returns rows of complete runs alone, and StoredCall rebuilds the analysis call
 * from a row that kept its samples. Times are text of fixed width in UTC, so comparing them as
 * strings compares them as times; the filters and the sort order rest on this. The column lists
 * and the code that fills or reads them match by position and must be changed together.
 */
#include "history/records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "history/libraries.h"
#include "history/schema.h"
#include "lot/comparison.h"
#include "toolkit/conditions.h"
#include "toolkit/verdict.h"

namespace coilfit::history {
namespace {

using toolkit::BatchRow;
using toolkit::InputError;

// The zero-padded fields run from year to microsecond, which makes the order of the strings the
// order of the times. Second 0 with 5 microseconds gives 1970-01-01T00:00:00.000005Z.
std::string TimeText(std::time_t seconds, long microseconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, microseconds);
    return text;
}

// The samples as the bytes of little-endian IEEE doubles: the digest and the
// stored samples are the same on every host.
std::string SampleBytes(const std::vector<double>& samples) {
    std::string bytes(samples.size() * 8, '\0');
    for (std::size_t k = 0; k < samples.size(); ++k) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &samples[k], 8);
        // Shifting picks the bytes by their weight, not by their place in memory, so the host's
        // byte order does not matter: 1.0 is stored as six zero bytes, then F0 and 3F.
        for (int b = 0; b < 8; ++b) bytes[k * 8 + static_cast<std::size_t>(b)] = static_cast<char>(bits >> (8 * b));
    }
    return bytes;
}

// Where a zlib that cannot be loaded is reported.
constexpr const char* SamplesFailure = "the results database: cannot store or read samples";

Blob Compressed(const std::string& bytes) {
    const Zlib& zlib = LoadZlib(SamplesFailure);
    // compressBound gives the largest size the result can have, so the buffer cannot be too small
    // and a failure of compress2 comes down to memory. `size` goes in as the capacity and comes
    // back as the length used.
    uLongf size = zlib.compressBound(static_cast<uLong>(bytes.size()));
    Blob out(size);
    if (zlib.compress2(out.data(), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                       static_cast<uLong>(bytes.size()), Z_BEST_SPEED) != Z_OK) {
        throw std::bad_alloc();
    }
    out.resize(size);
    return out;
}

std::optional<std::vector<double>> Decompressed(const Blob& blob, std::size_t count) {
    // `count` comes from the stored row, so it is checked before it sizes an allocation.
    if (count > static_cast<std::size_t>(MaxRecordSamples)) return std::nullopt;
    const Zlib& zlib = LoadZlib(SamplesFailure);
    std::string bytes(count * 8, '\0');
    uLongf size = static_cast<uLongf>(bytes.size());
    // The stream must give exactly count * 8 bytes: a longer one makes uncompress fail for want of
    // room, and a shorter one is caught by the comparison of sizes.
    if (zlib.uncompress(reinterpret_cast<Bytef*>(bytes.data()), &size, blob.data(),
                        static_cast<uLong>(blob.size())) != Z_OK ||
        size != bytes.size()) {
        return std::nullopt;
    }
    std::vector<double> samples(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t bits = 0;
        for (int b = 0; b < 8; ++b) {
            // The reverse of SampleBytes. The cast to unsigned char keeps a byte such as F0 from
            // being sign-extended over the higher bits.
            bits |= std::uint64_t{static_cast<unsigned char>(bytes[k * 8 + static_cast<std::size_t>(b)])} << (8 * b);
        }
        std::memcpy(&samples[k], &bits, 8);
    }
    return samples;
}

// ResultValues must produce its values in this order, since the insert matches them by position.
// The column retest_of is missing here because Complete computes it within the statement.
constexpr std::string_view ResultColumns =
    "run_id, position, file, digest, test_time, product, lot, station, input_error, exported_l, exported_r, "
    "exported_v0, exported_cx, exported_error, exported_iterations, exported_verdict, l, r, cx, v0, sigma_l, "
    "sigma_r, sigma_cx, fit_quality, verdict, comparison, ear_percent, period_offset_percent, delta_l_percent, "
    "delta_r_percent, limits, failed_limits, lot_outlier, outlying, limits_version, samples, call_arguments, "
    "setup_file, setup_source_resistance, setup_sigma_source_resistance, setup_gain, setup_sigma_gain";
// One placeholder a column.
constexpr std::size_t ResultColumnCount =
    static_cast<std::size_t>(std::count(ResultColumns.begin(), ResultColumns.end(), ',')) + 1;

// Joins names with single spaces, so L and R become "L R" and an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ' ';
        text += name;
    }
    return text;
}

// Builds the values of one row in the order of ResultColumns: 25 in the first list, 7 for the
// comparison and 10 after it make the 42 columns.
std::vector<Value> ResultValues(std::int64_t run, std::size_t position, const BatchRow& row,
                                const RecordCapture& capture, const RunHeader& header) {
    const bool analysed = row.inputError.empty();
    // A record that could not be read has no results, so its numbers are stored as null rather
    // than as whatever the row holds by default.
    const auto real = [analysed](double v) { return analysed ? Real(v) : Value{}; };
    std::vector<Value> v = {Integer(run),
                            Integer(static_cast<std::int64_t>(position)),
                            Text(row.path),
                            Text(capture.digest),
                            Text(capture.testTime.empty() ? NowText() : capture.testTime),
                            Text(header.product),
                            Text(header.lot),
                            Text(header.station),
                            Text(row.inputError),
                            real(row.exported.L),
                            real(row.exported.R),
                            real(row.exported.V0),
                            real(row.exported.Cx),
                            real(row.exported.error),
                            analysed ? Integer(row.exported.iterations) : Value{},
                            analysed ? Text(toolkit::VerdictCode(row.verdict.kind)) : Value{},
                            real(row.physical.L),
                            real(row.physical.R),
                            real(row.physical.Cx),
                            real(row.physical.V0),
                            real(row.physical.sigmaL),
                            real(row.physical.sigmaR),
                            real(row.physical.sigmaCx),
                            real(row.physical.fitQuality),
                            analysed ? Text(toolkit::VerdictCode(row.physicalVerdict.kind)) : Value{}};
    if (row.comparison) {
        const lot::ComparisonResult& c = *row.comparison;
        v.insert(v.end(), {Text(lot::ComparisonStatusCode(c.status)), Real(c.earPercent), Real(c.periodOffsetPercent),
                           Real(c.deltaLPercent), Real(c.deltaRPercent),
                           c.limitsChecked ? Text(c.Passed() ? "pass" : "fail") : Value{},
                           Text(Joined(c.failedLimits))});
    } else {
        // The seven nulls stand for the comparison columns, from comparison to failed_limits;
        // without them the later values would slip into the wrong columns.
        v.insert(v.end(), 7, Value{});
    }
    // Three states: null when the lot was not judged, 0 when the unit was judged and nothing lies
    // out, 1 when something does.
    v.push_back(row.lotJudged ? Integer(row.outlying.empty() ? 0 : 1) : Value{});
    v.push_back(Text(Joined(row.outlying)));
    v.push_back(Text(header.limitsVersion));
    v.push_back(capture.samples.empty() ? Value{} : Value(capture.samples));
    v.push_back(Text(capture.arguments));
    // The set-up of an analysed record; as null as its values otherwise.
    v.push_back(analysed ? Text(row.setup.file) : Value{});
    const circuit::CircuitSetup& setup = row.setup.values;
    for (double value : {setup.sourceResistance, setup.sigmaSourceResistance, setup.gain, setup.sigmaGain}) {
        v.push_back(real(value));
    }
    return v;
}

// Three placeholders give "?, ?, ?".
std::string Placeholders(std::size_t count) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) text += k == 0 ? "?" : ", ?";
    return text;
}

}  // namespace

// Gives 64 lower-case hex digits. The same form is stored and searched for when a retest is looked
// up, so changing it would cut new records off from the old ones.
std::string Sha256Hex(std::string_view bytes) {
    const Nettle& nettle = LoadNettle("SHA-256");
    sha256_ctx context;
    nettle.nettle_sha256_init(&context);
    nettle.nettle_sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    nettle.nettle_sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // The high half of a byte comes first: A7 becomes "a7".
    for (std::uint8_t b : digest) text += {hex[b >> 4], hex[b & 15]};
    return text;
}

// The clock counts nanoseconds; dividing by 1000 cuts them to the six digits that TimeText prints.
std::string NowText() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return TimeText(now.tv_sec, now.tv_nsec / 1000);
}

// Uses the time the file was last modified as the time of the test. A file that cannot be examined
// gets the present time, so a record is not left without one.
std::string FileTimeText(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return NowText();
    return TimeText(status.st_mtim.tv_sec, status.st_mtim.tv_nsec / 1000);
}

// Checks a bound given by the user and returns it as a text that can be compared with stored
// times. Throws InputError, naming the option, for anything but the three accepted forms.
std::string ParseTimeBound(const std::string& text, const char* option) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    const auto bad = [&] {
        return InputError(std::string(option) + " '" + text +
                          "': give a date YYYY-MM-DD, optionally with a time THH:MM or THH:MM:SS (UTC)");
    };
    std::string body = text;
    // The Z is removed because the bound serves as a prefix of stored times. In byte order '.'
    // comes before 'Z', so a lower bound that kept it would leave out the times within its own
    // second.
    if (!body.empty() && body.back() == 'Z') body.pop_back();
    const auto digitsAt = [&](std::initializer_list<std::size_t> places) {
        for (std::size_t p : places) {
            if (p >= body.size() || body[p] < '0' || body[p] > '9') return false;
        }
        return true;
    };
    // The lengths of a date (10), a date with minutes (16) and one with seconds (19). The fixed
    // positions used below rely on this check.
    if (body.size() != 10 && body.size() != 16 && body.size() != 19) throw bad();
    // The digits are checked before sscanf because %d would also accept blanks and signs, as in
    // "2024- 5-01".
    if (!digitsAt({0, 1, 2, 3, 5, 6, 8, 9}) || body[4] != '-' || body[7] != '-') throw bad();
    if (std::sscanf(body.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3) throw bad();
    if (body.size() >= 16) {
        if (body[10] != 'T' || body[13] != ':' || !digitsAt({11, 12, 14, 15})) throw bad();
        hour = std::stoi(body.substr(11, 2));
        minute = std::stoi(body.substr(14, 2));
    }
    if (body.size() == 19) {
        if (body[16] != ':' || !digitsAt({17, 18})) throw bad();
        second = std::stoi(body.substr(17, 2));
    }
    // February has 29 days in the table, and the condition below refuses the 29th in a common
    // year: 2000 is a leap year, 1900 is not.
    static constexpr int daysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > daysIn[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59) {
        throw bad();
    }
    return body;
}

// Gathers what has to be taken from the record itself while its call is at hand. The digest is
// made from the uncompressed samples whether or not they are kept, so retests are recognised
// either way.
RecordCapture CaptureRecord(const std::string& path, const toolkit::AnalysisCall& call, bool keepSamples) {
    RecordCapture capture;
    const std::string bytes = SampleBytes(call.samples);
    capture.digest = Sha256Hex(bytes);
    capture.testTime = FileTimeText(path);
    if (keepSamples) {
        capture.samples = Compressed(bytes);
        // StoredCall looks these names up again, so a key renamed here must be renamed there.
        // sampleCount is stored because the compressed samples do not tell how much room they
        // need.
        const nlohmann::ordered_json arguments{
            {"dischargeIndex", call.dischargeIndex}, {"auxInt2", call.auxInt2},
            {"auxInt3", call.auxInt3},               {"auxInt4", call.auxInt4},
            {"rateCode", call.rateCode},             {"auxReal1", call.auxReal1},
            {"auxReal2", call.auxReal2},             {"auxReal3", call.auxReal3},
            {"auxReal4", call.auxReal4},             {"voltageFactor1", call.voltageFactor1},
            {"voltageFactor2", call.voltageFactor2}, {"voltageFactor3", call.voltageFactor3},
            {"capacitanceCode", call.capacitanceCode}, {"sampleCount", call.samples.size()}};
        capture.arguments = arguments.dump();
    }
    return capture;
}

// Returns nothing when the row kept no samples or its arguments do not hold up. A zlib that cannot
// be loaded is a different matter and still throws InputError.
std::optional<toolkit::AnalysisCall> StoredCall(const StoredResult& result) {
    if (result.samples.empty() || result.arguments.empty()) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which the test for an
    // object then rejects.
    const nlohmann::json a = nlohmann::json::parse(result.arguments, nullptr, false);
    if (!a.is_object()) return std::nullopt;
    // Every argument must be a number of its kind: a database edited by hand gives no call.
    for (const char* key : {"dischargeIndex", "auxInt2", "auxInt3", "auxInt4", "rateCode", "capacitanceCode"}) {
        const auto found = a.find(key);
        // Converting to int would silently cut down a number that is too large, so the range is
        // checked here; the real arguments are left to the conversions below, which throw on a
        // wrong type.
        if (found == a.end() || !found->is_number_integer() || *found > std::numeric_limits<int>::max() ||
            *found < std::numeric_limits<int>::min()) {
            return std::nullopt;
        }
    }
    const auto count = a.find("sampleCount");
    // The parser reads a whole number without a minus sign as unsigned, so this refuses -5 as well
    // as 5.5.
    if (count == a.end() || !count->is_number_unsigned()) return std::nullopt;
    try {
        toolkit::AnalysisCall call;
        call.dischargeIndex = a.at("dischargeIndex").get<int>();
        call.auxInt2 = a.at("auxInt2").get<int>();
        call.auxInt3 = a.at("auxInt3").get<int>();
        call.auxInt4 = a.at("auxInt4").get<int>();
        call.rateCode = a.at("rateCode").get<int>();
        // A missing key or a value that is not a number throws and ends in the handler below. That
        // includes a real that was not finite, because dump writes it as null.
        call.auxReal1 = a.at("auxReal1").get<double>();
        call.auxReal2 = a.at("auxReal2").get<double>();
        call.auxReal3 = a.at("auxReal3").get<double>();
        call.auxReal4 = a.at("auxReal4").get<double>();
        call.voltageFactor1 = a.at("voltageFactor1").get<double>();
        call.voltageFactor2 = a.at("voltageFactor2").get<double>();
        call.voltageFactor3 = a.at("voltageFactor3").get<double>();
        call.capacitanceCode = a.at("capacitanceCode").get<int>();
        std::optional<std::vector<double>> samples = Decompressed(result.samples, a.at("sampleCount").get<std::size_t>());
        if (!samples) return std::nullopt;
        call.samples = std::move(*samples);
        return call;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Callers get a connection whose schema is already up to date. A failure of the migration becomes
// an InputError that says at which step it arose, while errors from Connect itself pass through
// unchanged.
std::unique_ptr<Connection> OpenResults(const std::string& location, bool create) {
    std::unique_ptr<Connection> connection = Connect(location, create);
    try {
        Migrate(*connection);
    } catch (const DatabaseError& e) {
        throw InputError(std::string(e.what()) + " (while bringing the schema up to date)");
    }
    return connection;
}

// The run is inserted and committed at once as incomplete, which gives it the id that its results
// refer to. If the program ends before Complete has finished, the run stays incomplete and
// SelectHistory passes over it.
RunRecorder::RunRecorder(std::unique_ptr<Connection> connection, const RunHeader& header)
    : connection_(std::move(connection)), header_(header) {
    WriteTransaction transaction(*connection_);
    const std::vector<Row> id = connection_->Query(
        "INSERT INTO runs (started, complete, tool_version, command_line, product, lot, station, operator, "
        "conditions, setup_digest, setup_values, limits_version) VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "RETURNING id",
        {Text(NowText()), Text(header.toolVersion), Text(header.commandLine), Text(header.product), Text(header.lot),
         Text(header.station), Text(header.operatorName), Text(header.conditions), Text(header.setupDigest),
         Text(header.setupValues), Text(header.limitsVersion)});
    transaction.Commit();
    runId_ = IntegerOf(id.at(0).at(0));
}

// captures[k] belongs to rows[k]. A row beyond the end of `captures` is stored with an empty
// capture, and ResultValues then gives it the present time.
void RunRecorder::Complete(const std::vector<BatchRow>& rows, const std::vector<RecordCapture>& captures) {
    // SQLite inserts row by row through one compiled statement; a server is
    // sent many rows a statement, since each statement costs a round trip.
    const std::size_t perStatement = connection_->dialect() == Dialect::Sqlite ? 1 : RowsPerServerStatement;
    std::string row = "(";
    row.append(Placeholders(ResultColumnCount));
    // Finds the latest earlier result with the same samples. Leaving out the present run keeps
    // duplicates within a batch from counting as retests, and max gives null when there is no
    // match. With these two, a row takes 44 parameters; PostgreSQL accepts at most 65535 in a
    // statement, which limits a statement to 1489 rows.
    row.append(", (SELECT max(id) FROM results WHERE digest = ? AND run_id <> ?))");
    const auto insert = [&](std::size_t count) {
        std::string sql = "INSERT INTO results (";
        sql.append(ResultColumns).append(", retest_of) VALUES ").append(row);
        for (std::size_t k = 1; k < count; ++k) sql.append(", ").append(row);
        return sql;
    };
    // The text of a full statement is built once and reused; a shorter last group gets its own.
    // With 100 rows a statement, 250 rows would go out as 100, 100 and 50.
    const std::string full = insert(perStatement);
    std::size_t next = 0;
    // The body runs at least once, so a batch without rows is still marked complete.
    do {
        WriteTransaction transaction(*connection_);
        const std::size_t end = std::min(rows.size(), next + ResultsPerTransaction);
        while (next < end) {
            const std::size_t count = std::min(perStatement, end - next);
            std::vector<Value> values;
            for (std::size_t k = next; k < next + count; ++k) {
                const RecordCapture capture = k < captures.size() ? captures[k] : RecordCapture{};
                std::vector<Value> one = ResultValues(runId_, k, rows[k], capture, header_);
                // These two fill the placeholders of the retest_of subquery and so must follow the
                // row's own values, digest first.
                one.push_back(Text(capture.digest));
                one.push_back(Integer(runId_));
                values.insert(values.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
            }
            connection_->Query(count == perStatement ? full : insert(count), values);
            next += count;
        }
        // The mark shares a transaction with the last rows: a reader sees either the complete run
        // or none of it. Groups committed before a failure stay in the table but belong to an
        // incomplete run.
        if (next == rows.size()) {
            connection_->Query("UPDATE runs SET complete = 1, finished = ?, records = ? WHERE id = ?",
                               {Text(NowText()), Integer(static_cast<std::int64_t>(rows.size())), Integer(runId_)});
        }
        transaction.Commit();
    } while (next < rows.size());
}

// Returns the matching results in test order, with the runs they came from. Without `withSamples`
// the samples and arguments stay empty, so StoredCall gives nothing for such results.
HistorySelection SelectHistory(Connection& connection, const HistoryFilter& filter, bool withSamples) {
    // The rows are read by index below, so this order is fixed. When samples are not wanted, two
    // NULLs hold their places and the later columns keep their numbers.
    std::string sql =
        "SELECT r.id, r.run_id, r.file, r.digest, r.test_time, r.product, r.lot, r.station, r.input_error, "
        "r.verdict, r.exported_verdict, r.l, r.r, r.cx, r.v0, r.sigma_l, r.sigma_r, r.fit_quality, r.exported_l, "
        "r.exported_r, r.limits, r.failed_limits, r.outlying, r.limits_version, r.lot_outlier, r.retest_of, " +
        std::string(withSamples ? "r.samples, r.call_arguments" : "NULL, NULL") +
        ", r.ear_percent, r.period_offset_percent, r.delta_l_percent, r.delta_r_percent, r.setup_file, "
        "r.setup_source_resistance, r.setup_sigma_source_resistance, r.setup_gain, r.setup_sigma_gain"
        " FROM results r JOIN runs u ON u.id = r.run_id WHERE u.complete = 1";
    std::vector<Value> parameters;
    // Adds a condition together with its parameter, so placeholders and values stay in step; an
    // empty filter adds neither. The value is bound as a parameter and does not become part of the
    // SQL.
    const auto where = [&](const std::string& value, const char* condition) {
        if (value.empty()) return;
        sql += condition;
        parameters.push_back(Text(value));
    };
    where(filter.product, " AND r.product = ?");
    where(filter.lot, " AND r.lot = ?");
    where(filter.station, " AND r.station = ?");
    where(filter.since, " AND r.test_time >= ?");
    // An --until of a day, a minute or a second takes in all of it: '~' sorts after every later field.
    where(filter.until.empty() ? "" : filter.until + "~", " AND r.test_time <= ?");
    // The id settles the order of results with equal times, so repeated queries give the same
    // sequence. Moving ranges and run rules depend on that sequence.
    sql += " ORDER BY r.test_time, r.id";
    HistorySelection selection;
    std::vector<std::int64_t> runIds;
    for (const Row& row : connection.Query(sql, parameters)) {
        StoredResult r;
        r.id = IntegerOf(row[0]);
        r.run = IntegerOf(row[1]);
        r.file = TextOf(row[2]);
        r.digest = TextOf(row[3]);
        r.time = TextOf(row[4]);
        r.product = TextOf(row[5]);
        r.lot = TextOf(row[6]);
        r.station = TextOf(row[7]);
        r.inputError = TextOf(row[8]);
        r.verdict = TextOf(row[9]);
        r.exportedVerdict = TextOf(row[10]);
        r.L = RealOf(row[11]);
        r.R = RealOf(row[12]);
        r.Cx = RealOf(row[13]);
        r.V0 = RealOf(row[14]);
        r.sigmaL = RealOf(row[15]);
        r.sigmaR = RealOf(row[16]);
        r.fitQuality = RealOf(row[17]);
        r.exportedL = RealOf(row[18]);
        r.exportedR = RealOf(row[19]);
        r.limits = TextOf(row[20]);
        r.failedLimits = TextOf(row[21]);
        r.outlying = TextOf(row[22]);
        r.limitsVersion = TextOf(row[23]);
        // Null leaves the member unset, so a unit that was not judged stays distinct from one that
        // was judged and found in order.
        if (!IsNull(row[24])) r.lotOutlier = IntegerOf(row[24]) != 0;
        if (!IsNull(row[25])) r.retestOf = IntegerOf(row[25]);
        if (const auto* blob = std::get_if<Blob>(&row[26])) r.samples = *blob;
        r.arguments = TextOf(row[27]);
        r.earPercent = RealOf(row[28]);
        r.periodOffsetPercent = RealOf(row[29]);
        r.deltaLPercent = RealOf(row[30]);
        r.deltaRPercent = RealOf(row[31]);
        // A row is recorded with its source resistance; earlier rows have none.
        if (!IsNull(row[33])) {
            toolkit::Setup setup;
            setup.file = TextOf(row[32]);
            // Filled by position: source resistance, its sigma, gain, its sigma. Both the columns
            // selected and the members of CircuitSetup have to keep this order.
            setup.values = {RealOf(row[33]), RealOf(row[34]), RealOf(row[35]), RealOf(row[36])};
            r.setup = std::move(setup);
        }
        // Skips repeats of the preceding run to keep the list short. Runs may interleave in time,
        // so ids 3, 3, 5, 3 leave 3, 5, 3, and the sort and unique below reduce them to 3, 5.
        if (runIds.empty() || runIds.back() != r.run) runIds.push_back(r.run);
        selection.results.push_back(std::move(r));
    }
    std::sort(runIds.begin(), runIds.end());
    runIds.erase(std::unique(runIds.begin(), runIds.end()), runIds.end());
    const std::string runSql =
        "SELECT id, started, finished, complete, records, tool_version, command_line, product, lot, station, "
        "operator, conditions, setup_digest, limits_version FROM runs WHERE complete = 1 ORDER BY id";
    for (const Row& row : connection.Query(runSql)) {
        const std::int64_t id = IntegerOf(row[0]);
        // The query reads all complete runs and this keeps those with a selected result, so the
        // filters need not be repeated in SQL. The binary search relies on the ids having been
        // sorted above.
        if (!std::binary_search(runIds.begin(), runIds.end(), id)) continue;
        StoredRun run;
        run.id = id;
        run.started = TextOf(row[1]);
        run.finished = TextOf(row[2]);
        run.complete = IntegerOf(row[3]) != 0;
        run.records = IntegerOf(row[4]);
        run.toolVersion = TextOf(row[5]);
        run.commandLine = TextOf(row[6]);
        run.product = TextOf(row[7]);
        run.lot = TextOf(row[8]);
        run.station = TextOf(row[9]);
        run.operatorName = TextOf(row[10]);
        run.conditions = TextOf(row[11]);
        run.setupDigest = TextOf(row[12]);
        run.limitsVersion = TextOf(row[13]);
        selection.runs.push_back(std::move(run));
    }
    return selection;
}

}  // namespace coilfit::history
