// A fit plot's time: drawn and written as PNG and as SVG, and the PNG's
// encoding alone, at the plots' settings and at the library defaults (level
// 6, adaptive filters: what the cairo driver's own PNG writer uses) on the
// pixels of the same plot, with the file sizes as counters.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/example_record.h"
#include "cli/plot_drawing.h"
#include "toolkit/analysis.h"
#include "toolkit/record_file.h"
#include "toolkit/record_view.h"

namespace {

using namespace coilfit;

// The workspace lives on the heap and only until the return, so the view is built here while the
// analysis results still exist.
toolkit::RecordView ExampleView() {
    const toolkit::TestConditions conditions = bench::ExampleConditions();
    auto workspace = std::make_unique<AnalysisWorkspace>();
    const toolkit::AnalysedRecord record = toolkit::AnalyseRecord(
        *workspace, toolkit::PrepareCall(toolkit::ReadRecordFile(COILFIT_EXAMPLE_RECORD, ""), conditions));
    return toolkit::ViewOf(COILFIT_EXAMPLE_RECORD, *workspace, record);
}

std::string Scratch(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

void FitPlot(benchmark::State& state, const char* name) {
    const toolkit::RecordView view = ExampleView();
    // Fonts are prepared before the loop, which keeps that cost out of the first timed plot.
    cli::PrepareFonts();
    const std::string path = Scratch(name);
    // Each iteration writes to the same path, so the size read afterwards is that of one plot, not
    // a sum.
    for (auto _ : state) cli::DrawFitPlot(path, view);
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
}

// Packed RGB rows of three bytes a pixel with no padding between them. A width of 0 marks a plot
// that could not be read back.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

Pixels ExamplePixels() {
    const std::string path = Scratch("coilfit-plot-bench-pixels.png");
    cli::DrawFitPlot(path, ExampleView());
    png_image image;
    // libpng's simplified API expects a zeroed structure with the version filled in before the
    // first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    Pixels pixels;
    if (png_image_begin_read_from_file(&image, path.c_str()) != 0) {
        // The format has to be set before PNG_IMAGE_SIZE, which derives the buffer size from it:
        // an image of 100 x 50 pixels needs 15,000 bytes in RGB.
        image.format = PNG_FORMAT_RGB;
        pixels.rgb.resize(PNG_IMAGE_SIZE(image));
        // A row stride of 0 asks for tightly packed rows. The dimensions are set only once this
        // succeeds, so a failed read leaves them at 0 for the caller to test.
        if (png_image_finish_read(&image, nullptr, pixels.rgb.data(), 0, nullptr) != 0) {
            pixels.width = static_cast<int>(image.width);
            pixels.height = static_cast<int>(image.height);
        }
    }
    std::filesystem::remove(path);
    return pixels;
}

// Write callback: the I/O pointer is the string handed to png_set_write_fn, so the encoded file
// grows in memory and no disk time enters the measurement.
void Append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Has to be passed although it does nothing: given a null flush function, libpng falls back to its
// own, which treats the I/O pointer as a FILE*.
void Flush(png_structp) {}

// The library's defaults, as cairo's PNG writer leaves them.
std::string EncodeWithDefaults(const Pixels& p) {
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here with a nonzero value; the structures are then
    // freed and an empty string is returned.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &bytes, Append, Flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < p.height; ++row) {
        // The cast comes first so that the whole product is computed in size_t. With a width of
        // 800, row 2 starts at byte 4800.
        png_write_row(png, const_cast<png_bytep>(p.rgb.data() + static_cast<std::size_t>(row) * p.width * 3));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

void EncodePng(benchmark::State& state, bool defaults) {
    // The plot is drawn and decoded once, outside the loop, so both encoders are timed on pixels
    // made the same way and without the drawing.
    const Pixels pixels = ExamplePixels();
    if (pixels.width == 0) {
        state.SkipWithError("the plot could not be read back");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string png =
            defaults ? EncodeWithDefaults(pixels) : cli::EncodePng(pixels.rgb.data(), pixels.width, pixels.height);
        bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The two FitPlot captures differ only in the file name's extension, and the two EncodePng
// captures only in the encoder chosen.
BENCHMARK_CAPTURE(FitPlot, png, "coilfit-plot-bench.png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FitPlot, svg, "coilfit-plot-bench.svg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EncodePng, plot_settings, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EncodePng, library_defaults, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
