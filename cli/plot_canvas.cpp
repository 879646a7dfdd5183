// The page every plot is drawn on: PLplot's cairo drivers in memory, the PNG
// encoded here at a compression chosen for speed, the file checked whole.
#include <fontconfig/fontconfig.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/plot_drawing.h"
#include "toolkit/atomic_file.h"

namespace coilfit::cli {
namespace {

using toolkit::InputError;
using toolkit::OutputError;

static_assert(std::is_same_v<PLFLT, double>, "the plots hand their doubles to PLplot as they are");

constexpr int RgbBytes = 3;
// A plot is paper crossed by thin smoothed lines of a few colours: its rows
// compress as well unfiltered as with the library's adaptive choice of
// filters, which costs more than the compression itself, and zlib's level 3
// matches nearly as well as its default 6 at a fifth of the time.
constexpr int PngFilters = PNG_FILTER_NONE;
constexpr int PngStrategy = Z_DEFAULT_STRATEGY;
constexpr int PngLevel = 3;

// The picture a PLplot driver writes to a stream, kept in memory: the library
// is handed the stream (plstream::sfile) and never a file name, which it
// would read as a pattern ("%n" is a page number); it closes the stream as
// the plot ends, and Bytes() then holds the picture.
class PlotMemory {
public:
    PlotMemory() : file_(::open_memstream(&data_, &size_)) {
        if (file_ == nullptr) throw std::bad_alloc();
    }
    ~PlotMemory() {
        if (!handedOver_) std::fclose(file_);
        std::free(data_);
    }
    PlotMemory(const PlotMemory&) = delete;
    PlotMemory& operator=(const PlotMemory&) = delete;

    std::FILE* HandOver() {
        handedOver_ = true;
        return file_;
    }
    std::string Bytes() const { return data_ == nullptr ? std::string() : std::string(data_, size_); }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
    bool handedOver_ = false;
};

const char* DeviceFor(PlotFormat format) { return format == PlotFormat::Svg ? "svgcairo" : "memcairo"; }

// PLplot ends the process when it finds no driver, so that is checked
// before it is asked to draw.
void CheckCanDraw(plstream& pls, const std::string& path, const char* device) {
    std::array<const char*, 128> menuSlots{};
    std::array<const char*, 128> nameSlots{};
    const char** menus = menuSlots.data();
    const char** names = nameSlots.data();
    int count = static_cast<int>(nameSlots.size());
    pls.gFileDevs(&menus, &names, &count);
    bool found = false;
    for (int k = 0; k < count; ++k) found = found || std::strcmp(names[k], device) == 0;
    if (!found) throw InputError(path + ": PLplot has no " + device + " driver; install plplot-driver-cairo");
}

// libpng reports errors by a long jump: the encoder keeps no C++ object
// alive across its calls, and the writer below never lets an exception out.
struct PngSink {
    std::string* bytes;
    bool outOfMemory;
};

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    try {
        sink->bytes->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        sink->outOfMemory = true;
    }
    // Outside the handler: the long jump must not leave a C++ catch unfinished.
    if (sink->outOfMemory) png_error(png, "out of memory");
}

void FlushNothing(png_structp) {}

// The encoder proper, in C's terms; false when libpng gave up.
bool EncodeRows(png_structp png, png_infop info, const std::uint8_t* rgb, int width, int height) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_compression_level(png, PngLevel);
    png_set_compression_strategy(png, PngStrategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PngFilters);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(width) * RgbBytes;
    for (int row = 0; row < height; ++row) {
        png_write_row(png, const_cast<png_bytep>(rgb + static_cast<std::size_t>(row) * stride));
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

std::string EncodePng(const std::uint8_t* rgb, int width, int height) {
    std::string bytes;
    PngSink sink{&bytes, false};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    bool done = false;
    if (info != nullptr) {
        png_set_write_fn(png, &sink, AppendPng, FlushNothing);
        done = EncodeRows(png, info, rgb, width, height);
    }
    png_destroy_write_struct(png == nullptr ? nullptr : &png, info == nullptr ? nullptr : &info);
    // Beyond running out of memory libpng fails only for arguments this file never passes.
    if (!done || sink.outOfMemory) throw std::bad_alloc();
    return bytes;
}

std::string DrawPage(PlotFormat format, const std::string& path, int width, int height,
                     const std::function<void(plstream&)>& prepare, const std::function<void(plstream&)>& draw) {
    const char* device = DeviceFor(format);
    PlotMemory memory;
    std::vector<std::uint8_t> pixels;
    {
        plstream pls;
        CheckCanDraw(pls, path, device);
        pls.sdev(device);
        prepare(pls);
        if (format == PlotFormat::Svg) {
            pls.sfile(memory.HandOver());
            pls.spage(0.0, 0.0, width, height, 0, 0);
        } else {
            // The memory driver draws over what the buffer holds: the paper first.
            PLINT r = 0, g = 0, b = 0;
            pls.gcol0(0, r, g, b);
            pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * RgbBytes);
            for (std::size_t k = 0; k < pixels.size(); k += RgbBytes) {
                pixels[k] = static_cast<std::uint8_t>(r);
                pixels[k + 1] = static_cast<std::uint8_t>(g);
                pixels[k + 2] = static_cast<std::uint8_t>(b);
            }
            pls.smem(width, height, pixels.data());
        }
        pls.init();
        draw(pls);
    }  // the driver finishes the picture as the stream ends
    return format == PlotFormat::Svg ? memory.Bytes() : EncodePng(pixels.data(), width, height);
}

void WritePlotBytes(const std::string& path, std::string_view bytes, PlotFormat format) {
    const bool svg = format == PlotFormat::Svg;
    if (svg ? bytes.rfind("</svg>") == std::string_view::npos : !IsCompletePng(bytes)) {
        throw OutputError(path + ": cannot write: the plot driver's " + (svg ? "SVG" : "PNG") + " is incomplete");
    }
    toolkit::WriteFileAtomically(path, bytes);
}

void PrepareFonts() {
    if (FcInit() != FcTrue) throw OutputError("the plots: cannot load the font configuration (fontconfig)");
}

bool IsCompletePng(std::string_view png) {
    constexpr std::string_view Signature = "\x89PNG\r\n\x1a\n";
    constexpr std::size_t ChunkFrame = 12;  // length, type and CRC around the data
    if (!png.starts_with(Signature)) return false;
    std::size_t at = Signature.size();
    bool header = false;
    while (png.size() - at >= ChunkFrame) {
        std::uint32_t length = 0;
        for (std::size_t k = 0; k < 4; ++k) length = length << 8 | static_cast<unsigned char>(png[at + k]);
        const std::string_view type = png.substr(at + 4, 4);
        if (length > png.size() - at - ChunkFrame) return false;
        at += ChunkFrame + length;
        if (!header && type != "IHDR") return false;
        header = true;
        if (type == "IEND") return at == png.size();
    }
    return false;
}

}  // namespace coilfit::cli
