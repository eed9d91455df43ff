// Frames of an 80x24 pane on a real window (needs DISPLAY, e.g. under Xvfb): a dense
// frame (every cell a different 256-colour background and foreground, a glyph, some
// underlined), a plain-text frame and a blank one, built and presented back to back;
// dense frames spaced as the main loop spaces them; and the building alone.
// VK_ICD_FILENAMES=/nonexistent/icd.json makes it run on the GL back end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "render/renderer.hpp"
#include "terminal/terminal.hpp"
#include "tovik_x11/connection.hpp"
#include "tovik_x11/window.hpp"

using kelvane::config::colors::ColorPalette;
using kelvane::render::PaneRenderData;
using kelvane::render::Renderer;
using kelvane::terminal::Terminal;
using tovik_x11::connection::Connection;
using tovik_x11::window::Window;
using tovik_x11::window::WindowConfig;

namespace {

constexpr std::size_t cols = 80;
constexpr std::size_t rows = 24;

struct Fixture {
    std::optional<Window> window;
    std::optional<Renderer> renderer;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        auto conn = Connection::connect();
        if (!conn) {
            std::fprintf(stderr, "no X server: %s\n", conn.error().to_string().c_str());
            std::exit(1);
        }
        // The cell size first, for a window of exactly 80x24 cells.
        auto fonts = kelvane::render::font::FontCache::create("DejaVu Sans Mono", 15.0f);
        if (!fonts) {
            std::exit(1);
        }
        WindowConfig config;
        config.title = "render bench";
        config.width = static_cast<std::uint32_t>(fonts->cell_width() * cols);
        config.height = static_cast<std::uint32_t>(fonts->cell_height() * rows);
        config.position = tovik_x11::window::Position{0, 0};
        config.override_redirect = true;
        auto w = Window::create(*conn, config);
        if (!w) {
            std::exit(1);
        }
        out.window.emplace(std::move(*w));
        (void)out.window->conn().flush();
        auto r = Renderer::create({out.window->id(), out.window->visual()}, config.width, config.height,
                                  "DejaVu Sans Mono", 15.0f, ColorPalette::tokyo_night());
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().to_error().report().c_str());
            std::exit(1);
        }
        out.renderer.emplace(std::move(*r));
        return out;
    }();
    return f;
}

// Every cell its own 256-colour background and foreground and a printable character;
// one cell in eight underlined.
std::string dense_screen() {
    std::mt19937 rng(42);
    std::string s = "\x1b[H";
    for (std::size_t i = 0; i < cols * rows; ++i) {
        s += "\x1b[" + std::string(rng() % 8 == 0 ? "4;" : "24;") + "38;5;" + std::to_string(rng() % 256) +
             ";48;5;" + std::to_string(rng() % 256) + "m" + static_cast<char>('!' + rng() % 94);
    }
    return s + "\x1b[m";
}

std::string text_screen() {
    std::mt19937 rng(7);
    std::string s = "\x1b[H";
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c + 1 < cols; ++c) {
            s += rng() % 6 == 0 ? ' ' : static_cast<char>('a' + rng() % 26);
        }
        s += r + 1 < rows ? "\r\n" : "";
    }
    return s;
}

// With `paced`, a 16 ms pause (not timed) before each frame, as the main loop spaces
// them: what is timed is how long a frame holds up its caller. `wait` adds a wait for
// the GPU after each frame, for comparison with a renderer that waited.
void frames(benchmark::State& state, const std::string& screen, bool present, bool paced = false,
            bool wait = false) {
    Fixture& f = fixture();
    Terminal term(cols, rows);
    term.input(screen);
    const auto& config = f.renderer->gpu().config;
    std::vector<PaneRenderData> panes = {{&term, 0, 0, config.width, config.height, true, std::nullopt}};
    (void)f.renderer->render_scene_with_search({}, panes, std::nullopt);
    // The building alone, into a scene of its own.
    kelvane::render::Scene scene;
    kelvane::render::font::FontCache fonts = f.renderer->font_cache().with_size(15.0f);
    kelvane::render::atlas::GlyphAtlas atlas;
    const ColorPalette& palette = f.renderer->palette();
    kelvane::render::SceneBuilder builder(scene, fonts, atlas, palette, f.renderer->render_palette(),
                                          {static_cast<float>(config.width), static_cast<float>(config.height),
                                           kelvane::gpu::is_srgb(config.format)});
    for (auto _ : state) {
        if (paced) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            state.ResumeTiming();
        }
        if (present) {
            auto done = f.renderer->render_scene_with_search({}, panes, std::nullopt);
            if (!done) {
                state.SkipWithError(done.error().to_string().c_str());
                break;
            }
            if (wait) {
                f.renderer->gpu().device->poll(kelvane::gpu::Maintain::Wait);
            }
        } else {
            builder.build({}, panes, nullptr);
        }
    }
    // The scene's rectangles, and the rectangles and draws the GPU gets for them.
    const kelvane::render::Scene& drawn = present ? f.renderer->scene() : scene;
    std::vector<kelvane::render::GpuVertex> vertices;
    std::vector<std::uint32_t> indices;
    const auto draws = kelvane::render::encode_for_gpu(drawn, vertices, indices);
    state.counters["rectangles"] = static_cast<double>(drawn.rectangles());
    state.counters["gpu_quads"] = static_cast<double>(indices.size() / 6);
    state.counters["draws"] = static_cast<double>(draws.size());
}

void BM_DenseFrame(benchmark::State& state) { frames(state, dense_screen(), true); }
void BM_TextFrame(benchmark::State& state) { frames(state, text_screen(), true); }
void BM_DenseFramePaced(benchmark::State& state) { frames(state, dense_screen(), true, true); }
void BM_DenseFramePacedWaiting(benchmark::State& state) { frames(state, dense_screen(), true, true, true); }
void BM_BlankFrame(benchmark::State& state) { frames(state, "\x1b[2J", true); }
void BM_DenseSceneOnly(benchmark::State& state) { frames(state, dense_screen(), false); }

BENCHMARK(BM_DenseFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenseFramePaced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenseFramePacedWaiting)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlankFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenseSceneOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
