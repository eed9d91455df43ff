// OpenGL ES 3 back end: libEGL opened at run time on the X11 EGL platform of the
// caller's Xlib display; GL entry points through eglGetProcAddress. GL runs
// immediately, so command buffers are replayed at submit.

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "platform/gpu/backend.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/log/log.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
// Keeps gl3.h from declaring function prototypes. Only the PFN pointer types are used, and every
// GL call goes through the pointers in Gl, loaded per context.
#define GL_GLES_PROTOTYPES 0
#include <GLES3/gl3.h>

namespace {
constexpr std::string_view log_target = "platform::gpu::gles";
}

namespace kelvane::gpu::detail {
namespace {

// The EGL entry points as (pointer type, name) pairs. The list is expanded once to declare the Egl
// fields and once in create_gl_instance to load them, so adding a function here does both.
#define KG_EGL_FNS(X)                                        \
    X(PFNEGLGETPLATFORMDISPLAYPROC, eglGetPlatformDisplay)   \
    X(PFNEGLINITIALIZEPROC, eglInitialize)                   \
    X(PFNEGLTERMINATEPROC, eglTerminate)                     \
    X(PFNEGLQUERYSTRINGPROC, eglQueryString)                 \
    X(PFNEGLCHOOSECONFIGPROC, eglChooseConfig)               \
    X(PFNEGLGETCONFIGATTRIBPROC, eglGetConfigAttrib)         \
    X(PFNEGLBINDAPIPROC, eglBindAPI)                         \
    X(PFNEGLCREATECONTEXTPROC, eglCreateContext)             \
    X(PFNEGLDESTROYCONTEXTPROC, eglDestroyContext)           \
    X(PFNEGLCREATEWINDOWSURFACEPROC, eglCreateWindowSurface) \
    X(PFNEGLCREATEPBUFFERSURFACEPROC, eglCreatePbufferSurface) \
    X(PFNEGLDESTROYSURFACEPROC, eglDestroySurface)           \
    X(PFNEGLMAKECURRENTPROC, eglMakeCurrent)                 \
    X(PFNEGLSWAPBUFFERSPROC, eglSwapBuffers)                 \
    X(PFNEGLSWAPINTERVALPROC, eglSwapInterval)               \
    X(PFNEGLGETERRORPROC, eglGetError)                       \
    X(PFNEGLRELEASETHREADPROC, eglReleaseThread)

// The GL ES entry points, declared in Gl the same way. They are loaded in request_adapter through
// eglGetProcAddress once the new context is current, and a null one refuses the adapter.
#define KG_GL_FNS(X)                                                  \
    X(PFNGLGETSTRINGPROC, glGetString)                                \
    X(PFNGLGETERRORPROC, glGetError)                                  \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv)                            \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                              \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                        \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                              \
    X(PFNGLBUFFERDATAPROC, glBufferData)                              \
    X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                        \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                            \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                      \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                            \
    X(PFNGLTEXSTORAGE2DPROC, glTexStorage2D)                          \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                        \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                            \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                        \
    X(PFNGLGENSAMPLERSPROC, glGenSamplers)                            \
    X(PFNGLDELETESAMPLERSPROC, glDeleteSamplers)                      \
    X(PFNGLSAMPLERPARAMETERIPROC, glSamplerParameteri)                \
    X(PFNGLSAMPLERPARAMETERFPROC, glSamplerParameterf)                \
    X(PFNGLBINDSAMPLERPROC, glBindSampler)                            \
    X(PFNGLCREATESHADERPROC, glCreateShader)                          \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                          \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                        \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                            \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                  \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                          \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                        \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                          \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                            \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                          \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                        \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                              \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)              \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                                \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                    \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)              \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                    \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)    \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)            \
    X(PFNGLVERTEXATTRIBDIVISORPROC, glVertexAttribDivisor)            \
    X(PFNGLENABLEPROC, glEnable)                                      \
    X(PFNGLDISABLEPROC, glDisable)                                    \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)        \
    X(PFNGLCOLORMASKPROC, glColorMask)                                \
    X(PFNGLFRONTFACEPROC, glFrontFace)                                \
    X(PFNGLCULLFACEPROC, glCullFace)                                  \
    X(PFNGLVIEWPORTPROC, glViewport)                                  \
    X(PFNGLCLEARCOLORPROC, glClearColor)                              \
    X(PFNGLCLEARPROC, glClear)                                        \
    X(PFNGLDRAWELEMENTSINSTANCEDPROC, glDrawElementsInstanced)        \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                    \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                    \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)              \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)          \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)      \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                              \
    X(PFNGLFINISHPROC, glFinish)                                      \
    X(PFNGLFENCESYNCPROC, glFenceSync)                                \
    X(PFNGLCLIENTWAITSYNCPROC, glClientWaitSync)                      \
    X(PFNGLDELETESYNCPROC, glDeleteSync)                              \
    X(PFNGLFLUSHPROC, glFlush)

// Each pair becomes a null pointer member named after the function, so calls read as
// egl.eglInitialize(...).
#define KG_DECLARE(type, name) type name = nullptr;

// The opened libEGL and its loaded functions, shared by the instance, every surface and every
// display.
struct Egl {
    void* lib = nullptr;
    PFNEGLGETPROCADDRESSPROC eglGetProcAddress = nullptr;
    KG_EGL_FNS(KG_DECLARE)
};

// Formats the calling thread's last EGL error as four hex digits. Call it right after the failing
// EGL call, before another call replaces that error.
std::string egl_error(const Egl& egl) {
    return fmt::format("EGL error 0x{:04x}", egl.eglGetError());
}

// Matches `name` only as a whole space-separated word. In "EGL_KHR_gl_colorspace_x
// EGL_KHR_gl_colorspace", the first hit is followed by '_' and skipped; the second is preceded by
// a space and ends the list, so it counts. A null list has no extensions.
bool has_extension(const char* list, std::string_view name) {
    if (list == nullptr) {
        return false;
    }
    std::string_view all(list);
    size_t at = 0;
    while ((at = all.find(name, at)) != std::string_view::npos) {
        size_t end = at + name.size();
        if ((at == 0 || all[at - 1] == ' ') && (end == all.size() || all[end] == ' ')) {
            return true;
        }
        // The search resumes after the rejected hit, so it always moves forward.
        at = end;
    }
    return false;
}

// One initialised EGL display per surface; terminated when the last user goes.
struct GlDisplay {
    // Held so the destructor can reach EGL even when the surface that created this display has
    // gone first; each GlDev keeps its own reference to the display.
    std::shared_ptr<Egl> egl;
    EGLDisplay display = EGL_NO_DISPLAY;
    bool colorspace = false;  // EGL_KHR_gl_colorspace
    bool surfaceless = false;  // EGL_KHR_surfaceless_context
    // Unbinds any context from this thread before terminating the display, then frees the thread's
    // EGL state with eglReleaseThread.
    ~GlDisplay() {
        if (display != EGL_NO_DISPLAY) {
            egl->eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            egl->eglTerminate(display);
            egl->eglReleaseThread();
        }
    }
};

// The GL entry points of one context. GlDev owns them, since they are loaded while that context is
// current.
struct Gl {
    KG_GL_FNS(KG_DECLARE)
};

// The context and what it needs to be made current.
struct GlDev {
    std::shared_ptr<GlDisplay> display;
    // Chosen in request_adapter; the context, the pbuffer and every window surface are created
    // with it.
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface pbuffer = EGL_NO_SURFACE;  // when surfaceless contexts are unsupported
    EGLSurface draw = EGL_NO_SURFACE;     // the configured window surface, if any
    // The surface last bound by make_current. Together with is_current, it lets make_current skip
    // a repeated eglMakeCurrent.
    EGLSurface current = EGL_NO_SURFACE;
    bool is_current = false;
    // The config's EGL_MIN_SWAP_INTERVAL. A value of 0 means swaps need not wait, so Immediate is
    // both offered and accepted.
    int min_swap_interval = 1;
    bool srgb_surfaces = false;  // the config's window surfaces may be sRGB (else frames are copied)
    // The widest and tallest surface the context can draw: beyond it the driver's
    // buffers cannot be made, and its image transfers break the X connection.
    std::uint32_t max_surface_side = 0;
    Gl gl;
    // A fence after each submission still running, oldest first.
    std::deque<std::pair<SubmissionIndex, GLsync>> fences;
    // Counts submissions. native_submit increments it before fencing, so the first submission is 1
    // and 0 means none yet.
    SubmissionIndex last_submission = 0;

    // Runs only once every holder of this GlDev is gone. The window surface in `draw` is not
    // destroyed here, because the surface object owns it.
    ~GlDev() {
        auto& egl = *display->egl;
        if (is_current) {
            // The driver's threads finish this context's work before it goes.
            gl.glFinish();
            // glFinish has returned, so every fence is signalled and can be deleted.
            retire(last_submission);
        }
        // Unbound first, so the context and the pbuffer are freed now rather than later, when
        // released from the thread.
        egl.eglMakeCurrent(display->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context != EGL_NO_CONTEXT) egl.eglDestroyContext(display->display, context);
        if (pbuffer != EGL_NO_SURFACE) egl.eglDestroySurface(display->display, pbuffer);
    }

    void make_current() {
        // The named failure is checked before the early return, so it fires even while the context
        // is already current.
        if (native_call_fails("eglMakeCurrent")) {
            throw Failure("eglMakeCurrent failed: EGL error 0x3003");
        }
        // Uses the window surface once configured, else the pbuffer. The pbuffer is EGL_NO_SURFACE
        // on displays with surfaceless contexts, so there the context is bound with no surface at
        // all.
        EGLSurface want = draw != EGL_NO_SURFACE ? draw : pbuffer;
        if (is_current && current == want) {
            return;
        }
        if (display->egl->eglMakeCurrent(display->display, want, want, context) != EGL_TRUE) {
            throw Failure(fmt::format("eglMakeCurrent failed: {}", egl_error(*display->egl)));
        }
        current = want;
        is_current = true;
    }

    void fence(SubmissionIndex index) {
        // No fence is recorded when glFenceSync returns 0; finished() then reports that submission
        // as done.
        if (GLsync sync = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0)) {
            fences.emplace_back(index, sync);
        }
        // Finished fences go, so that the list stays short when nobody waits.
        while (fences.size() > 1 && gl.glClientWaitSync(fences.front().second, 0, 0) != GL_TIMEOUT_EXPIRED) {
            gl.glDeleteSync(fences.front().second);
            fences.pop_front();
        }
    }

    // Forgets the fences up to `index` (finished or not).
    void retire(SubmissionIndex index) {
        // Deletes without waiting, after which finished() reports these indices as done. Callers
        // here retire only after glFinish or a completed client wait.
        while (!fences.empty() && fences.front().first <= index) {
            gl.glDeleteSync(fences.front().second);
            fences.pop_front();
        }
    }

    // Example: with fences at 3, 5 and 7, wait_for(6) waits on 5 alone, then retires 3 and 5 while
    // 7 stays. An index below every fence waits for nothing. The flush bit makes sure the fence's
    // commands reach the driver, so the wait can end.
    void wait_for(SubmissionIndex index) {
        // Waiting for the newest fence up to `index` covers every one before it.
        GLsync last = nullptr;
        for (const auto& [at, sync] : fences) {
            if (at > index) {
                break;
            }
            last = sync;
        }
        if (last != nullptr &&
            gl.glClientWaitSync(last, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED) == GL_WAIT_FAILED) {
            throw Failure("glClientWaitSync failed");
        }
        retire(index);
    }

    // A submission without a fence here had it deleted once finished (or got none).
    bool finished(SubmissionIndex index) {
        // An index past last_submission has not been submitted yet, so it is not finished.
        if (index > last_submission) {
            return false;
        }
        // Example: with last_submission 7 and fences at 6 and 7, finished(4) is true because no
        // fence is left for it, finished(7) polls its fence with zero timeout, and finished(8) is
        // false.
        for (const auto& [at, sync] : fences) {
            if (at == index) {
                GLenum r = gl.glClientWaitSync(sync, 0, 0);
                if (r == GL_WAIT_FAILED) {
                    throw Failure("glClientWaitSync failed");
                }
                return r != GL_TIMEOUT_EXPIRED;
            }
        }
        return true;
    }
};

// ---- resources

class GlBufferImpl final : public Buffer {
public:
    // Storage is at least 4 bytes, so a size-0 buffer still gets a GL buffer; size() reports the
    // requested size. The GL_COPY_WRITE_BUFFER binding is used and then cleared, which leaves the
    // draw bindings alone.
    GlBufferImpl(std::shared_ptr<GlDev> dev, const BufferDescriptor& d) : dev_(std::move(dev)), size_(d.size) {
        dev_->make_current();
        auto& gl = dev_->gl;
        gl.glGenBuffers(1, &buffer);
        gl.glBindBuffer(GL_COPY_WRITE_BUFFER, buffer);
        gl.glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(std::max<uint64_t>(d.size, 4)), nullptr,
                        GL_DYNAMIC_DRAW);
        gl.glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    }
    ~GlBufferImpl() override {
        // Deletion needs the context current on this thread, whichever surface it was last bound
        // to.
        dev_->make_current();
        dev_->gl.glDeleteBuffers(1, &buffer);
    }
    uint64_t size() const override { return size_; }
    GLuint buffer = 0;

private:
    std::shared_ptr<GlDev> dev_;
    uint64_t size_;
};

// A surface texture from acquire owns no GL texture (0) and names a framebuffer to draw into. A
// texture from native_create_texture owns its GL texture.
class GlTextureImpl final : public Texture, public TextureView {
public:
    GlTextureImpl(std::shared_ptr<GlDev> dev, Extent3d size, TextureFormat format, bool surface)
        : dev(std::move(dev)), surface(surface), size_(size), format_(format) {}
    ~GlTextureImpl() override {
        // Only owned textures are deleted; surface textures leave the window's buffers alone.
        if (texture != 0) {
            dev->make_current();
            dev->gl.glDeleteTextures(1, &texture);
        }
    }
    // GL has no view objects: a view is its texture.
    std::shared_ptr<TextureView> create_view(const TextureViewDescriptor&) override {
        return std::static_pointer_cast<GlTextureImpl>(shared_from_this());
    }
    Extent3d size() const override { return size_; }
    TextureFormat format() const override { return format_; }
    bool is_surface_texture() const override { return surface; }

    std::shared_ptr<GlDev> dev;
    GLuint texture = 0;
    bool surface;
    // A surface texture's framebuffer: 0 is the window's own.
    GLuint framebuffer = 0;

private:
    Extent3d size_;
    TextureFormat format_;
};

class GlSamplerImpl final : public Sampler {
public:
    // Translates the descriptor into GL sampler parameters. ClampToEdge, and any value outside the
    // switch, gives GL_CLAMP_TO_EDGE.
    GlSamplerImpl(std::shared_ptr<GlDev> dev, const SamplerDescriptor& d) : dev_(std::move(dev)) {
        dev_->make_current();
        auto& gl = dev_->gl;
        auto wrap = [](AddressMode m) -> GLint {
            switch (m) {
                case AddressMode::Repeat: return GL_REPEAT;
                case AddressMode::MirrorRepeat: return GL_MIRRORED_REPEAT;
                case AddressMode::ClampToEdge: break;
            }
            return GL_CLAMP_TO_EDGE;
        };
        gl.glGenSamplers(1, &sampler);
        gl.glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, wrap(d.address_mode_u));
        gl.glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, wrap(d.address_mode_v));
        gl.glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, wrap(d.address_mode_w));
        gl.glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, d.mag_filter == FilterMode::Linear ? GL_LINEAR : GL_NEAREST);
        // The min and mipmap filters combine into one GL value; for example, Linear with a Nearest
        // mipmap filter gives GL_LINEAR_MIPMAP_NEAREST.
        GLint min = d.min_filter == FilterMode::Linear
                        ? (d.mipmap_filter == FilterMode::Linear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                        : (d.mipmap_filter == FilterMode::Linear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
        gl.glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, min);
        gl.glSamplerParameterf(sampler, GL_TEXTURE_MIN_LOD, d.lod_min_clamp);
        gl.glSamplerParameterf(sampler, GL_TEXTURE_MAX_LOD, d.lod_max_clamp);
    }
    ~GlSamplerImpl() override {
        dev_->make_current();
        dev_->gl.glDeleteSamplers(1, &sampler);
    }
    GLuint sampler = 0;

private:
    std::shared_ptr<GlDev> dev_;
};

class GlBindGroupLayoutImpl final : public BindGroupLayout {
public:
    // GL has no layout objects, so the descriptor is only kept.
    explicit GlBindGroupLayoutImpl(const BindGroupLayoutDescriptor& d) : desc(d) {}
    BindGroupLayoutDescriptor desc;
};

class GlBindGroupImpl final : public BindGroup {
public:
    // Sorts the entries by binding into textures and samplers. Any entry that is not a texture
    // view is taken as a sampler, and std::get throws if it holds something else. A repeated
    // binding keeps the later entry.
    explicit GlBindGroupImpl(const BindGroupDescriptor& d) : desc(d) {
        for (const auto& e : d.entries) {
            if (auto* v = std::get_if<std::shared_ptr<TextureView>>(&e.resource)) {
                textures[e.binding] = static_cast<GlTextureImpl*>(v->get());
            } else {
                samplers[e.binding] = static_cast<GlSamplerImpl*>(std::get<std::shared_ptr<Sampler>>(e.resource).get());
            }
        }
    }
    BindGroupDescriptor desc;  // keeps the resources alive
    // Raw pointers, valid while `desc` holds the shared ones; run() reads them at each draw.
    std::map<uint32_t, GlTextureImpl*> textures;
    std::map<uint32_t, GlSamplerImpl*> samplers;
};

class GlPipelineLayoutImpl final : public PipelineLayout {
public:
    explicit GlPipelineLayoutImpl(const PipelineLayoutDescriptor& d) : desc(d) {}
    PipelineLayoutDescriptor desc;
};

// One sampler uniform of a fragment shader. Its texture binding doubles as its texture unit, and
// the sampler at `sampler_binding` is bound on that unit.
struct GlSamplerUse {
    std::string uniform;
    uint32_t texture_binding;
    uint32_t sampler_binding;
};

class GlShaderModuleImpl final : public ShaderModule {
public:
    // Each module carries both GLSL ES stages and throws if either is missing. A pipeline takes
    // the vertex text from its vertex module and the fragment text from its fragment module.
    explicit GlShaderModuleImpl(const ShaderModuleDescriptor& d)
        : vertex(d.source.glsl_vertex), fragment(d.source.glsl_fragment) {
        if (vertex.empty() || fragment.empty()) {
            throw Failure("shader module without GLSL ES");
        }
        for (const auto& s : d.source.gl_samplers) {
            samplers.push_back({std::string(s.uniform), s.texture_binding, s.sampler_binding});
        }
    }
    std::string vertex, fragment;
    std::vector<GlSamplerUse> samplers;
};

// A program of the two stages' GLSL ES text; throws Failure with the compiler's or the
// linker's log.
GLuint link_program(const Gl& gl, std::string_view vertex, std::string_view fragment) {
    // Compiles one stage. On failure the shader is deleted, and its log, cut at 2047 characters,
    // goes into the Failure.
    auto compile = [&](GLenum type, std::string_view text) {
        GLuint s = gl.glCreateShader(type);
        const char* src = text.data();
        const auto len = static_cast<GLint>(text.size());
        gl.glShaderSource(s, 1, &src, &len);
        gl.glCompileShader(s);
        GLint ok = 0;
        gl.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        if (ok == 0) {
            char log[2048] = {};
            gl.glGetShaderInfoLog(s, sizeof log, nullptr, log);
            gl.glDeleteShader(s);
            throw Failure(fmt::format("GL shader compile failed: {}", log));
        }
        return s;
    };
    const GLuint v = compile(GL_VERTEX_SHADER, vertex);
    GLuint f = 0;
    // A failed fragment stage must not leak the compiled vertex shader, so that shader is deleted
    // before the rethrow.
    try {
        f = compile(GL_FRAGMENT_SHADER, fragment);
    } catch (...) {
        gl.glDeleteShader(v);
        throw;
    }
    const GLuint program = gl.glCreateProgram();
    gl.glAttachShader(program, v);
    gl.glAttachShader(program, f);
    gl.glLinkProgram(program);
    // The shaders can go once linked, because GL frees them along with the program.
    gl.glDeleteShader(v);
    gl.glDeleteShader(f);
    GLint ok = 0;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == 0) {
        char log[2048] = {};
        gl.glGetProgramInfoLog(program, sizeof log, nullptr, log);
        gl.glDeleteProgram(program);
        throw Failure(fmt::format("GL program link failed: {}", log));
    }
    return program;
}

class GlPipelineImpl final : public RenderPipeline {
public:
    // Checks the descriptor, links one program from the vertex module's vertex text and the
    // fragment module's fragment text, and points each sampler uniform at its texture unit. It
    // then makes an empty vertex array, on which attributes are set at each draw.
    GlPipelineImpl(std::shared_ptr<GlDev> dev, const RenderPipelineDescriptor& d) : desc(d), dev_(std::move(dev)) {
        if (d.fragment.targets.size() != 1 || !d.vertex.module || !d.fragment.module) {
            throw Failure("a render pipeline needs both shader stages and one colour target");
        }
        if (d.primitive.topology != PrimitiveTopology::TriangleList) {
            throw Failure("the GL back end draws triangle lists only");
        }
        auto& vs = static_cast<GlShaderModuleImpl&>(*d.vertex.module);
        auto& fs = static_cast<GlShaderModuleImpl&>(*d.fragment.module);
        dev_->make_current();
        auto& gl = dev_->gl;
        program = link_program(gl, vs.vertex, fs.fragment);
        // glUniform1i sets the uniforms of the program in use, so the program is used for this
        // loop and unbound after it.
        gl.glUseProgram(program);
        for (const auto& s : fs.samplers) {
            GLint loc = gl.glGetUniformLocation(program, s.uniform.c_str());
            if (loc >= 0) {
                // A sampler uniform with texture_binding 2 reads texture unit 2, where run() binds
                // the bind group's texture at binding 2. A uniform with no location, such as one
                // the compiler dropped, is not set, but its use is still recorded.
                gl.glUniform1i(loc, static_cast<GLint>(s.texture_binding));
            }
            samplers.push_back(s);
        }
        gl.glUseProgram(0);
        gl.glGenVertexArrays(1, &vao);
    }
    ~GlPipelineImpl() override {
        dev_->make_current();
        dev_->gl.glDeleteVertexArrays(1, &vao);
        dev_->gl.glDeleteProgram(program);
    }

    GLuint program = 0;
    GLuint vao = 0;
    RenderPipelineDescriptor desc;
    std::vector<GlSamplerUse> samplers;

private:
    std::shared_ptr<GlDev> dev_;
};

// Maps each factor to its GL constant; a value outside the switch gives GL_ONE.
GLenum gl_blend(BlendFactor f) {
    switch (f) {
        case BlendFactor::Zero: return GL_ZERO;
        case BlendFactor::One: return GL_ONE;
        case BlendFactor::Src: return GL_SRC_COLOR;
        case BlendFactor::OneMinusSrc: return GL_ONE_MINUS_SRC_COLOR;
        case BlendFactor::SrcAlpha: return GL_SRC_ALPHA;
        case BlendFactor::OneMinusSrcAlpha: return GL_ONE_MINUS_SRC_ALPHA;
        case BlendFactor::Dst: return GL_DST_COLOR;
        case BlendFactor::OneMinusDst: return GL_ONE_MINUS_DST_COLOR;
        case BlendFactor::DstAlpha: return GL_DST_ALPHA;
        case BlendFactor::OneMinusDstAlpha: return GL_ONE_MINUS_DST_ALPHA;
    }
    return GL_ONE;
}

// Maps each operation to its GL constant; a value outside the switch gives GL_FUNC_ADD.
GLenum gl_blend_op(BlendOperation op) {
    switch (op) {
        case BlendOperation::Add: return GL_FUNC_ADD;
        case BlendOperation::Subtract: return GL_FUNC_SUBTRACT;
        case BlendOperation::ReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
        case BlendOperation::Min: return GL_MIN;
        case BlendOperation::Max: return GL_MAX;
    }
    return GL_FUNC_ADD;
}

// The number of floats per attribute. Every format is 32-bit float, so run() passes GL_FLOAT with
// this count; a value outside the switch counts as 1.
GLint components(VertexFormat f) {
    switch (f) {
        case VertexFormat::Float32: return 1;
        case VertexFormat::Float32x2: return 2;
        case VertexFormat::Float32x3: return 3;
        case VertexFormat::Float32x4: return 4;
    }
    return 1;
}

// ---- queue and device

class GlQueueImpl final : public Queue {
public:
    explicit GlQueueImpl(std::shared_ptr<GlDev> dev) : dev_(std::move(dev)) {}

    // GL runs the upload now, so it lands before any command buffer submitted later is replayed.
    void native_write_buffer(Buffer& buffer, uint64_t offset, std::span<const std::byte> data) override {
        auto& b = static_cast<GlBufferImpl&>(buffer);
        dev_->make_current();
        auto& gl = dev_->gl;
        gl.glBindBuffer(GL_COPY_WRITE_BUFFER, b.buffer);
        gl.glBufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(data.size()),
                           data.data());
        gl.glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    }

    void native_write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data,
                              const ImageDataLayout& layout, Extent3d size) override {
        // A row of bytes_per_row bytes becomes a GL row length in pixels. For example, 512 bytes
        // per row of Rgba8 (4 bytes per pixel) gives 128, while a 100-pixel-wide upload reads 400
        // bytes of each row. Without bytes_per_row, the rows are packed.
        auto* t = static_cast<GlTextureImpl*>(dst.texture.get());
        uint32_t bpp = bytes_per_pixel(t->format());
        uint32_t row = layout.bytes_per_row.value_or(size.width * bpp);
        dev_->make_current();
        auto& gl = dev_->gl;
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, t->texture);
        // An alignment of 1 means packed rows of any width are read as given.
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row / bpp));
        // R8Unorm uploads as GL_RED and every other format as GL_RGBA; the source starts
        // layout.offset bytes into `data`.
        gl.glTexSubImage2D(GL_TEXTURE_2D, static_cast<GLint>(dst.mip_level), static_cast<GLint>(dst.origin_x),
                           static_cast<GLint>(dst.origin_y), static_cast<GLsizei>(size.width),
                           static_cast<GLsizei>(size.height), t->format() == TextureFormat::R8Unorm ? GL_RED : GL_RGBA,
                           GL_UNSIGNED_BYTE, data.data() + layout.offset);
        // The row length goes back to 0 so it does not carry over to other uploads.
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl.glBindTexture(GL_TEXTURE_2D, 0);
    }

    // Replays every pass of every buffer now, in order, then fences the new index and flushes so
    // the work starts. The first submission returns 1.
    SubmissionIndex native_submit(std::vector<CommandBuffer> buffers) override {
        dev_->make_current();
        for (const auto& buffer : buffers) {
            for (const auto& pass : buffer.passes) {
                run(pass);
            }
        }
        dev_->fence(++dev_->last_submission);
        dev_->gl.glFlush();
        return dev_->last_submission;
    }

private:
    void run(const cmd::Pass& pass);
    std::shared_ptr<GlDev> dev_;
};

// Replays one render pass on colour attachment 0. It binds the target's framebuffer (0 for the
// window), sets the viewport to the whole target and clears if asked. It then walks the commands,
// applying pipeline state at once and bindings only at each draw.
void GlQueueImpl::run(const cmd::Pass& pass) {
    auto& gl = dev_->gl;
    const auto& att = pass.desc.color_attachments[0];
    auto* target = static_cast<GlTextureImpl*>(att.view.get());
    Extent3d size = target->size();
    gl.glBindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
    gl.glViewport(0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height));
    // Scissoring is off, so clears and draws cover the whole viewport.
    gl.glDisable(GL_SCISSOR_TEST);
    if (att.load == LoadOp::Clear) {
        gl.glDisable(GL_BLEND);
        // glClear writes only the channels the colour mask allows, and the pipeline of an earlier
        // pass may have narrowed it.
        gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        gl.glClearColor(static_cast<float>(att.clear_value.r), static_cast<float>(att.clear_value.g),
                        static_cast<float>(att.clear_value.b), static_cast<float>(att.clear_value.a));
        gl.glClear(GL_COLOR_BUFFER_BIT);
    }
    // Bindings last for this pass only, and each pass starts with none.
    GlPipelineImpl* pipeline = nullptr;
    struct Bound {
        GlBufferImpl* buffer = nullptr;
        uint64_t offset = 0;
    };
    std::map<uint32_t, Bound> vertex_buffers;
    GlBufferImpl* index_buffer = nullptr;
    IndexFormat index_format = IndexFormat::Uint32;
    uint64_t index_offset = 0;
    GlBindGroupImpl* group0 = nullptr;
    for (const auto& command : pass.commands) {
        if (auto* c = std::get_if<cmd::SetPipeline>(&command)) {
            pipeline = static_cast<GlPipelineImpl*>(c->pipeline.get());
            const auto& d = pipeline->desc;
            // Blend, colour mask, front face and culling state is set as the pipeline is bound. It
            // stays until another pipeline or a clearing pass changes it.
            gl.glUseProgram(pipeline->program);
            const auto& target_state = d.fragment.targets[0];
            if (target_state.blend) {
                gl.glEnable(GL_BLEND);
                gl.glBlendFuncSeparate(gl_blend(target_state.blend->color.src_factor),
                                       gl_blend(target_state.blend->color.dst_factor),
                                       gl_blend(target_state.blend->alpha.src_factor),
                                       gl_blend(target_state.blend->alpha.dst_factor));
                gl.glBlendEquationSeparate(gl_blend_op(target_state.blend->color.operation),
                                           gl_blend_op(target_state.blend->alpha.operation));
            } else {
                gl.glDisable(GL_BLEND);
            }
            auto mask = target_state.write_mask;
            gl.glColorMask(has(mask, ColorWrites::Red), has(mask, ColorWrites::Green), has(mask, ColorWrites::Blue),
                           has(mask, ColorWrites::Alpha));
            gl.glFrontFace(d.primitive.front_face == FrontFace::Ccw ? GL_CCW : GL_CW);
            if (d.primitive.cull_mode) {
                gl.glEnable(GL_CULL_FACE);
                gl.glCullFace(*d.primitive.cull_mode == Face::Front ? GL_FRONT : GL_BACK);
            } else {
                gl.glDisable(GL_CULL_FACE);
            }
            // The pipeline's own vertex array receives the attribute setup and the index buffer at
            // each draw.
            gl.glBindVertexArray(pipeline->vao);
        } else if (auto* g = std::get_if<cmd::SetBindGroup>(&command)) {
            if (g->index != 0) {
                throw Failure("the GL back end binds group 0 only");
            }
            group0 = static_cast<GlBindGroupImpl*>(g->group.get());
        } else if (auto* v = std::get_if<cmd::SetVertexBuffer>(&command)) {
            // A later buffer on the same slot replaces the earlier one.
            vertex_buffers[v->slot] = {static_cast<GlBufferImpl*>(v->buffer.get()), v->offset};
        } else if (auto* i = std::get_if<cmd::SetIndexBuffer>(&command)) {
            index_buffer = static_cast<GlBufferImpl*>(i->buffer.get());
            index_format = i->format;
            index_offset = i->offset;
        } else if (auto* draw = std::get_if<cmd::DrawIndexed>(&command)) {
            if (pipeline == nullptr || index_buffer == nullptr) {
                throw Failure("draw_indexed without a pipeline or an index buffer");
            }
            if (draw->base_vertex != 0 || draw->first_instance != 0) {
                throw Failure("the GL back end draws with base vertex 0 and first instance 0 only");
            }
            // Empty draws are skipped only after the checks above, so an unsupported draw still
            // fails.
            if (draw->index_count == 0 || draw->instance_count == 0) {
                continue;
            }
            // Textures on the unit of their binding, each with the sampler it is used with.
            if (group0 != nullptr) {
                // Binding N goes on unit GL_TEXTURE0 + N, matching the uniform values set when the
                // pipeline was created.
                for (const auto& [binding, texture] : group0->textures) {
                    gl.glActiveTexture(GL_TEXTURE0 + binding);
                    gl.glBindTexture(GL_TEXTURE_2D, texture->texture);
                }
                for (const auto& s : pipeline->samplers) {
                    auto it = group0->samplers.find(s.sampler_binding);
                    // Sampler objects are bound by texture unit. When the group has no sampler for
                    // a use, 0 leaves the texture's own sampling state.
                    gl.glBindSampler(s.texture_binding, it != group0->samplers.end() ? it->second->sampler : 0);
                }
            }
            const auto& layouts = pipeline->desc.vertex.buffers;
            // Every slot of the pipeline's vertex layout must be set. Attribute pointers are byte
            // offsets into the bound GL_ARRAY_BUFFER: a buffer offset of 64 plus an attribute
            // offset of 8 gives 72. They step by `array_stride` per vertex, or per instance with
            // divisor 1.
            for (uint32_t slot = 0; slot < layouts.size(); ++slot) {
                auto it = vertex_buffers.find(slot);
                if (it == vertex_buffers.end()) {
                    throw Failure("draw_indexed with a vertex buffer slot unset");
                }
                gl.glBindBuffer(GL_ARRAY_BUFFER, it->second.buffer->buffer);
                for (const auto& a : layouts[slot].attributes) {
                    gl.glEnableVertexAttribArray(a.shader_location);
                    gl.glVertexAttribPointer(a.shader_location, components(a.format), GL_FLOAT, GL_FALSE,
                                             static_cast<GLsizei>(layouts[slot].array_stride),
                                             reinterpret_cast<const void*>(it->second.offset + a.offset));
                    gl.glVertexAttribDivisor(a.shader_location,
                                             layouts[slot].step_mode == VertexStepMode::Instance ? 1 : 0);
                }
            }
            // The element array binding belongs to the vertex array, so it is set after that array
            // is bound.
            gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer->buffer);
            // The first index becomes a byte offset; Uint16 indices with first_index 6 and an
            // index offset of 0 start 12 bytes in.
            uint64_t index_size = index_format == IndexFormat::Uint32 ? 4 : 2;
            gl.glDrawElementsInstanced(GL_TRIANGLES, static_cast<GLsizei>(draw->index_count),
                                       index_format == IndexFormat::Uint32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                                       reinterpret_cast<const void*>(index_offset + draw->first_index * index_size),
                                       static_cast<GLsizei>(draw->instance_count));
        }
    }
    // The vertex array and program are unbound at the end of the pass; blending, the colour mask
    // and culling stay as the last pipeline left them.
    gl.glBindVertexArray(0);
    gl.glUseProgram(0);
}

class GlDeviceImpl final : public Device {
public:
    explicit GlDeviceImpl(std::shared_ptr<GlDev> dev) : dev(std::move(dev)) {}

    std::shared_ptr<Buffer> native_create_buffer(const BufferDescriptor& d) override {
        return std::make_shared<GlBufferImpl>(dev, d);
    }
    // Makes an owned texture with one level of immutable storage. BGRA and surface-only formats
    // throw before any GL object is made.
    std::shared_ptr<Texture> native_create_texture(const TextureDescriptor& d) override {
        auto t = std::make_shared<GlTextureImpl>(dev, d.size, d.format, false);
        dev->make_current();
        auto& gl = dev->gl;
        GLenum internal = GL_R8;
        switch (d.format) {
            case TextureFormat::R8Unorm: internal = GL_R8; break;
            case TextureFormat::Rgba8Unorm: internal = GL_RGBA8; break;
            case TextureFormat::Rgba8UnormSrgb: internal = GL_SRGB8_ALPHA8; break;
            case TextureFormat::Bgra8Unorm:
            case TextureFormat::Bgra8UnormSrgb: throw Failure("BGRA textures are not available in GL ES");
            case TextureFormat::R5G6B5Unorm:
            case TextureFormat::A2R10G10B10Unorm:
            case TextureFormat::A2B10G10R10Unorm:
                throw Failure(fmt::format("{} is a surface format only", format_name(d.format)));
        }
        gl.glGenTextures(1, &t->texture);
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, t->texture);
        // Drains earlier errors, so the next glGetError belongs to glTexStorage2D alone.
        while (gl.glGetError() != GL_NO_ERROR) {
        }
        gl.glTexStorage2D(GL_TEXTURE_2D, 1, internal, static_cast<GLsizei>(d.size.width),
                          static_cast<GLsizei>(d.size.height));
        // When native_call_fails reports this call, GL_OUT_OF_MEMORY is taken as the error without
        // asking GL.
        GLenum error = native_call_fails("glTexStorage2D") ? GL_OUT_OF_MEMORY : gl.glGetError();
        gl.glBindTexture(GL_TEXTURE_2D, 0);
        if (error != GL_NO_ERROR) {
            // Throwing releases `t`, whose destructor deletes the texture already generated.
            throw Failure(fmt::format("glTexStorage2D failed: GL error 0x{:04x}", error));
        }
        return t;
    }
    std::shared_ptr<Sampler> create_sampler(const SamplerDescriptor& d) override {
        return std::make_shared<GlSamplerImpl>(dev, d);
    }
    std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& d) override {
        return std::make_shared<GlBindGroupLayoutImpl>(d);
    }
    std::shared_ptr<BindGroup> create_bind_group(const BindGroupDescriptor& d) override {
        return std::make_shared<GlBindGroupImpl>(d);
    }
    std::shared_ptr<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& d) override {
        return std::make_shared<GlPipelineLayoutImpl>(d);
    }
    std::shared_ptr<ShaderModule> create_shader_module(const ShaderModuleDescriptor& d) override {
        return std::make_shared<GlShaderModuleImpl>(d);
    }
    std::shared_ptr<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& d) override {
        return std::make_shared<GlPipelineImpl>(dev, d);
    }
    // Only Wait does work: glFinish, then every fence is retired. Other modes only make the
    // context current.
    void poll(Maintain maintain) override {
        dev->make_current();
        if (maintain == Maintain::Wait) {
            dev->gl.glFinish();
            dev->retire(dev->last_submission);
        }
    }
    void wait_for(SubmissionIndex index) override {
        dev->make_current();
        dev->wait_for(index);
    }
    bool finished(SubmissionIndex index) const override {
        dev->make_current();
        return dev->finished(index);
    }
    Backend backend() const override { return Backend::Gl; }
    // The only limit reported is the largest surface side; configure treats 0 as no limit.
    Limits limits() const override { return {dev->max_surface_side}; }

    std::shared_ptr<GlDev> dev;
};

// ---- adapter and surface

class GlAdapterImpl final : public Adapter {
public:
    GlAdapterImpl(std::shared_ptr<GlDev> dev, std::string name) : dev(std::move(dev)), name(std::move(name)) {}
    AdapterInfo get_info() const override { return {name, Backend::Gl}; }
    std::expected<std::pair<std::shared_ptr<Device>, std::shared_ptr<Queue>>, RequestDeviceError> request_device(
        const DeviceDescriptor&) override {
        // The context is single-use. The first request_device takes it and shares it between the
        // device and the queue, and a second request fails.
        if (!dev) {
            return std::unexpected(RequestDeviceError("the GL adapter's context is already in use by a device"));
        }
        auto d = std::move(dev);
        return std::make_pair(std::shared_ptr<Device>(std::make_shared<GlDeviceImpl>(d)),
                              std::shared_ptr<Queue>(std::make_shared<GlQueueImpl>(d)));
    }
    std::shared_ptr<GlDev> dev;  // handed to the one device
    std::string name;
    int min_swap_interval = 1;
};

// Frames of an sRGB configuration on a window whose surface cannot be sRGB (16 and
// 30 bits, or EGL without colour spaces) are drawn into an sRGB texture, so that they
// blend in linear light as on an sRGB window, and then copied onto the window,
// encoded to sRGB on the way.
class SrgbFrame {
public:
    // The destructor frees only the texture and framebuffer; the program and vertex array need
    // destroy() while the context can still be made current.
    ~SrgbFrame() { release(); }

    // 0 while no frame exists. acquire puts it on the surface texture, so passes draw into the
    // frame.
    GLuint framebuffer() const { return framebuffer_; }

    // A texture of `width` x `height` with its framebuffer; the one held when it has
    // that size.
    void resize(const std::shared_ptr<GlDev>& dev, std::uint32_t width, std::uint32_t height) {
        // The frame is reused only when both the device and the size match; any change rebuilds
        // the texture and framebuffer.
        if (framebuffer_ != 0 && dev == dev_ && width == width_ && height == height_) return;
        release();
        dev_ = dev;
        dev->make_current();
        auto& gl = dev->gl;
        gl.glGenTextures(1, &texture_);
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, texture_);
        // Drains earlier errors, so the check below sees only this allocation's error.
        while (gl.glGetError() != GL_NO_ERROR) {
        }
        gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_SRGB8_ALPHA8, static_cast<GLsizei>(width),
                          static_cast<GLsizei>(height));
        const GLenum error = gl.glGetError();
        gl.glBindTexture(GL_TEXTURE_2D, 0);
        if (error != GL_NO_ERROR) {
            // On failure, everything made so far goes, leaving the frame empty with size 0.
            release();
            throw Failure(fmt::format("glTexStorage2D failed for a {}x{} frame: GL error 0x{:04x}", width, height,
                                      error));
        }
        gl.glGenFramebuffers(1, &framebuffer_);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
        const GLenum status = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            release();
            throw Failure(fmt::format("an sRGB frame cannot be drawn into: framebuffer status 0x{:04x}", status));
        }
        // The size is recorded only once the frame can be drawn into, so a failed resize never
        // matches on the next try.
        width_ = width;
        height_ = height;
    }

    // Draws the frame onto the window's framebuffer, which is current.
    void copy_to_window() {
        auto& gl = dev_->gl;
        // The program is built on the first copy, when present has already made the context
        // current.
        if (program_ == 0) build_program();
        gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // The viewport is the frame's size, so the fragment at (x, y) fetches texel (x, y), giving
        // a one-to-one copy. texelFetch uses no filtering, and binding sampler 0 clears any
        // sampler object a pass left on unit 0.
        gl.glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
        gl.glDisable(GL_BLEND);
        gl.glDisable(GL_CULL_FACE);
        gl.glDisable(GL_SCISSOR_TEST);
        // Dithering is off, so the encoded values are written exactly as computed.
        gl.glDisable(GL_DITHER);
        gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        gl.glUseProgram(program_);
        gl.glBindVertexArray(vao_);
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, texture_);
        gl.glBindSampler(0, 0);
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);
        gl.glBindTexture(GL_TEXTURE_2D, 0);
        gl.glBindVertexArray(0);
        gl.glUseProgram(0);
    }

    // Gives the texture and the framebuffer back; the program stays.
    void release() {
        // Without a device, nothing was ever made.
        if (!dev_) return;
        if (texture_ != 0 || framebuffer_ != 0) {
            dev_->make_current();
            if (framebuffer_ != 0) dev_->gl.glDeleteFramebuffers(1, &framebuffer_);
            if (texture_ != 0) dev_->gl.glDeleteTextures(1, &texture_);
        }
        // Zeroed so the next resize rebuilds.
        framebuffer_ = texture_ = 0;
        width_ = height_ = 0;
    }

    // Everything, while the context can still be made current.
    void destroy() {
        release();
        if (dev_ && program_ != 0) {
            dev_->make_current();
            dev_->gl.glDeleteProgram(program_);
            dev_->gl.glDeleteVertexArrays(1, &vao_);
        }
        program_ = vao_ = 0;
        // Dropping the reference lets the GlDev go once nothing else holds it.
        dev_.reset();
    }

private:
    // gl_VertexID values 0, 1 and 2 give p = (0,0), (2,0) and (0,2), so the positions are (-1,-1),
    // (3,-1) and (-1,3): one triangle large enough to cover the whole viewport.
    void build_program() {
        // One triangle over the viewport; each fragment takes its own texel.
        static constexpr std::string_view vertex = R"(#version 300 es
void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";
        // The texture is sRGB, so texelFetch returns linear values, and this encodes them with the
        // sRGB curve for the linear window. Below 0.0031308 a value is scaled by 12.92; above it,
        // 0.5 becomes 1.055 * 0.5^(1/2.4) - 0.055, about 0.735. Alpha is written as 1.
        static constexpr std::string_view fragment = R"(#version 300 es
precision highp float;
uniform highp sampler2D frame;
out vec4 color;
void main() {
    vec3 c = texelFetch(frame, ivec2(gl_FragCoord.xy), 0).rgb;
    color = vec4(mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c)), 1.0);
}
)";
        auto& gl = dev_->gl;
        const GLuint program = link_program(gl, vertex, fragment);
        gl.glUseProgram(program);
        // The frame uniform reads unit 0, where copy_to_window binds the texture.
        gl.glUniform1i(gl.glGetUniformLocation(program, "frame"), 0);
        gl.glUseProgram(0);
        // An empty vertex array: positions come from gl_VertexID, so no attributes are set.
        gl.glGenVertexArrays(1, &vao_);
        program_ = program;
    }

    std::shared_ptr<GlDev> dev_;
    GLuint texture_ = 0;
    GLuint framebuffer_ = 0;
    GLuint program_ = 0;
    GLuint vao_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

class GlSurfaceImpl final : public SurfaceBackend {
public:
    GlSurfaceImpl(std::shared_ptr<Egl> egl, SurfaceTarget target) : egl(std::move(egl)), target(target) {}
    ~GlSurfaceImpl() override {
        // The frame goes first, because destroying it makes the context current, possibly on the
        // window surface that destroy_window_surface then takes away.
        srgb_frame_.destroy();
        destroy_window_surface();
    }

    // The EGL display, initialised on first use.
    std::shared_ptr<GlDisplay> display() {
        // Made once per surface and cached. A failure is logged but not cached, so the next call
        // tries again.
        if (display_) {
            return display_;
        }
        // The X display and screen come from the surface's target.
        EGLAttrib attribs[] = {EGL_PLATFORM_X11_SCREEN_KHR, target.display.screen, EGL_NONE};
        EGLDisplay d = egl->eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, target.display.display, attribs);
        if (d == EGL_NO_DISPLAY) {
            KLOG_WARN("eglGetPlatformDisplay failed: {}", egl_error(*egl));
            return nullptr;
        }
        EGLint major = 0, minor = 0;
        if (egl->eglInitialize(d, &major, &minor) != EGL_TRUE) {
            KLOG_WARN("eglInitialize failed: {}", egl_error(*egl));
            return nullptr;
        }
        auto gd = std::make_shared<GlDisplay>();
        gd->egl = egl;
        gd->display = d;
        const char* exts = egl->eglQueryString(d, EGL_EXTENSIONS);
        // Both extensions decide later choices: whether window surfaces can be sRGB, and whether a
        // context needs a pbuffer to be made current.
        gd->colorspace = has_extension(exts, "EGL_KHR_gl_colorspace");
        gd->surfaceless = has_extension(exts, "EGL_KHR_surfaceless_context");
        KLOG_DEBUG("EGL {}.{} on the X11 platform", major, minor);
        display_ = gd;
        return display_;
    }

    // sRGB at every depth: on the window's own surface where it can be, else through
    // an sRGB frame copied onto the window.
    SurfaceCapabilities capabilities(const Adapter& adapter) const override {
        // Both RGBA formats are always offered, as is Fifo; Immediate is offered only when the
        // config allows a swap interval of 0. The only alpha mode is Opaque.
        const auto& a = static_cast<const GlAdapterImpl&>(adapter);
        SurfaceCapabilities caps;
        caps.formats = {TextureFormat::Rgba8UnormSrgb, TextureFormat::Rgba8Unorm};
        caps.present_modes.push_back(PresentMode::Fifo);
        if (a.min_swap_interval == 0) {
            caps.present_modes.push_back(PresentMode::Immediate);
        }
        caps.alpha_modes.push_back(CompositeAlphaMode::Opaque);
        return caps;
    }

    // Checks the configuration against what capabilities offers and against the size limit, then
    // makes or keeps the window surface, sets the swap interval and sizes the sRGB frame when
    // frames are copied. The checks throw before anything changes.
    void configure(const Device& device, const SurfaceConfiguration& config) override {
        auto d = static_cast<const GlDeviceImpl&>(device).dev;
        if (config.format != TextureFormat::Rgba8Unorm && config.format != TextureFormat::Rgba8UnormSrgb) {
            throw Failure(fmt::format("format {} is not offered by the GL surface", format_name(config.format)));
        }
        if (config.alpha_mode != CompositeAlphaMode::Opaque) {
            throw Failure(fmt::format("alpha mode {} is not offered by the GL surface", alpha_mode_name(config.alpha_mode)));
        }
        if (config.present_mode != PresentMode::Fifo &&
            !(config.present_mode == PresentMode::Immediate && d->min_swap_interval == 0)) {
            throw Failure(fmt::format("present mode {} is not offered by the GL surface",
                                      present_mode_name(config.present_mode)));
        }
        // Example: with a limit of 16384, a 20000x1000 configuration throws; a limit of 0 means
        // none was read.
        if (d->max_surface_side != 0 && std::max(config.width, config.height) > d->max_surface_side) {
            throw Failure(fmt::format("a GL surface of {}x{} is larger than the driver's limit of {} pixels a side",
                                      config.width, config.height, d->max_surface_side));
        }
        // The driver sizes the window surface's buffers to the window, not to the
        // configuration: while the window is larger than it serves, frames are drawn
        // off the window and not shown.
        const std::uint32_t window_side =
            std::max(config.window_width != 0 ? config.window_width : config.width,
                     config.window_height != 0 ? config.window_height : config.height);
        oversized_ = d->max_surface_side != 0 && window_side > d->max_surface_side;
        // When oversized there is no window surface, so make_current uses the pbuffer or no
        // surface. acquire still hands out frames with framebuffer 0, and present skips the swap.
        if (oversized_) {
            KLOG_DEBUG("the window is larger than the driver's limit of {} pixels a side: frames are not shown",
                       d->max_surface_side);
            srgb_frame_.release();
            destroy_window_surface();
            dev_ = d;
            d->make_current();
            config_ = config;
            return;
        }
        // sRGB on the window's surface, or through a frame of its own.
        const bool srgb = is_srgb(config.format) && d->srgb_surfaces;
        copied_ = is_srgb(config.format) && !d->srgb_surfaces;
        // The window surface is remade only when it is missing, when its sRGB choice changes, or
        // for another device. A resize alone keeps it, since the driver sizes its buffers to the
        // window.
        if (window_surface_ == EGL_NO_SURFACE || srgb != srgb_ || dev_ != d) {
            srgb_frame_.release();
            destroy_window_surface();
            dev_ = d;
            std::vector<EGLint> attribs;
            // Without the colour-space extension, the surface is created with an empty attribute
            // list.
            if (d->display->colorspace) {
                attribs = {EGL_GL_COLORSPACE_KHR, srgb ? EGL_GL_COLORSPACE_SRGB_KHR : EGL_GL_COLORSPACE_LINEAR_KHR};
            }
            attribs.push_back(EGL_NONE);
            window_surface_ = egl->eglCreateWindowSurface(d->display->display, d->config,
                                                          static_cast<EGLNativeWindowType>(target.window.window),
                                                          attribs.data());
            if (window_surface_ == EGL_NO_SURFACE) {
                throw Failure(fmt::format("eglCreateWindowSurface failed: {}", egl_error(*egl)));
            }
            srgb_ = srgb;
            // From here on, make_current binds the context to this surface.
            d->draw = window_surface_;
        }
        d->make_current();
        // eglSwapInterval acts on the surface bound to the current context, so it is called after
        // make_current.
        egl->eglSwapInterval(d->display->display, config.present_mode == PresentMode::Immediate ? 0 : 1);
        if (copied_) {
            srgb_frame_.resize(d, config.width, config.height);
        } else {
            srgb_frame_.release();
        }
        config_ = config;
    }

    std::expected<SurfaceTexture, SurfaceError> acquire() override {
        // Lost when unconfigured, or when the window surface is missing for any reason other than
        // an oversized window.
        if (!dev_ || (window_surface_ == EGL_NO_SURFACE && !oversized_)) {
            return std::unexpected(SurfaceError::Lost);
        }
        SurfaceTexture out;
        // A fresh texture for each frame, owning no GL texture. Copied frames draw into the sRGB
        // frame's framebuffer, and the rest into the window's framebuffer 0.
        auto texture =
            std::make_shared<GlTextureImpl>(dev_, Extent3d{config_.width, config_.height, 1}, config_.format, true);
        if (copied_ && !oversized_) texture->framebuffer = srgb_frame_.framebuffer();
        out.texture = std::move(texture);
        // The owner keeps this surface alive while the frame is out.
        out.owner = shared_from_this();
        return out;
    }

    void present(SurfaceTexture& texture) override {
        // The frame texture is dropped first, and an oversized window has nothing to show.
        texture.texture.reset();
        if (oversized_) return;
        dev_->make_current();
        if (copied_) srgb_frame_.copy_to_window();
        // A failed swap is only logged; the next acquire proceeds as usual.
        if (egl->eglSwapBuffers(dev_->display->display, window_surface_) != EGL_TRUE) {
            KLOG_WARN("eglSwapBuffers failed: {}", egl_error(*egl));
        }
    }

    std::shared_ptr<Egl> egl;
    SurfaceTarget target;

private:
    void destroy_window_surface() {
        if (window_surface_ == EGL_NO_SURFACE) {
            return;
        }
        // If the device draws to this surface, it is taken off first. It moves onto the pbuffer or
        // onto no surface when the display allows one of them; otherwise the context is unbound
        // and marked not current, so the next make_current binds it again.
        if (dev_->draw == window_surface_) {
            dev_->draw = EGL_NO_SURFACE;
            if (dev_->current == window_surface_) {
                // Off this surface before it goes; the context stays usable without it.
                if (dev_->pbuffer != EGL_NO_SURFACE || dev_->display->surfaceless) {
                    dev_->make_current();
                } else {
                    egl->eglMakeCurrent(dev_->display->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
                    dev_->is_current = false;
                }
            }
        }
        egl->eglDestroySurface(dev_->display->display, window_surface_);
        window_surface_ = EGL_NO_SURFACE;
    }

    std::shared_ptr<GlDisplay> display_;
    std::shared_ptr<GlDev> dev_;
    EGLSurface window_surface_ = EGL_NO_SURFACE;
    bool srgb_ = false;       // the window's surface is sRGB
    bool copied_ = false;     // frames are drawn into `srgb_frame_` and copied onto the window
    bool oversized_ = false;  // the window is larger than the driver serves
    SrgbFrame srgb_frame_;
    SurfaceConfiguration config_;
};

class GlInstanceBackend final : public InstanceBackend {
public:
    explicit GlInstanceBackend(std::shared_ptr<Egl> egl) : egl_(std::move(egl)) {}

    // No EGL call is made here; the display is opened when an adapter is requested for this
    // surface.
    std::expected<std::shared_ptr<SurfaceBackend>, CreateSurfaceError> create_surface(const SurfaceTarget& target) override {
        return std::make_shared<GlSurfaceImpl>(egl_, target);
    }

    std::shared_ptr<Adapter> request_adapter(const RequestAdapterOptions& options) override {
        if (options.compatible_surface == nullptr || !options.compatible_surface->gl) {
            return nullptr;  // the EGL display comes from the surface's X display
        }
        auto* surface = static_cast<GlSurfaceImpl*>(options.compatible_surface->gl.get());
        auto display = surface->display();
        if (!display) {
            return nullptr;
        }
        auto& egl = *egl_;
        EGLDisplay d = display->display;
        // Asks for GL ES 3 configs for windows, and for pbuffers too when the display lacks
        // surfaceless contexts. At least 5 bits per channel are required, so 16-bit configs
        // qualify.
        const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                               EGL_SURFACE_TYPE,    EGL_WINDOW_BIT | (display->surfaceless ? 0 : EGL_PBUFFER_BIT),
                               EGL_RED_SIZE,        5,
                               EGL_GREEN_SIZE,      5,
                               EGL_BLUE_SIZE,       5,
                               EGL_NONE};
        EGLint n = 0;
        // The first call counts the matching configs, and the second fills them in.
        if (egl.eglChooseConfig(d, want, nullptr, 0, &n) != EGL_TRUE || n == 0) {
            KLOG_DEBUG("no EGL config for GL ES 3 windows");
            return nullptr;
        }
        std::vector<EGLConfig> configs(static_cast<size_t>(n));
        egl.eglChooseConfig(d, want, configs.data(), n, &n);
        // The config of the window's visual (16, 24 or 30 bits), as the target names it,
        // else an opaque 24-bit one, which matches the usual visual.
        const auto& target = surface->target;
        const auto window_visual_id = static_cast<EGLint>(target.window.visual_id);
        EGLConfig config = nullptr;
        EGLConfig opaque24 = nullptr;
        // Example: given config A (the window's visual, alpha 8) and then config B (the window's
        // visual, alpha 0), A is taken first, then B replaces it and ends the search. The first
        // alpha-0 config with a visual and 8-bit red is kept as a fallback.
        for (EGLConfig c : configs) {
            EGLint alpha = 0, visual = 0, red = 0;
            egl.eglGetConfigAttrib(d, c, EGL_ALPHA_SIZE, &alpha);
            egl.eglGetConfigAttrib(d, c, EGL_NATIVE_VISUAL_ID, &visual);
            egl.eglGetConfigAttrib(d, c, EGL_RED_SIZE, &red);
            if (visual != 0 && visual == window_visual_id && (config == nullptr || alpha == 0)) {
                config = c;
                if (alpha == 0) break;
            }
            if (opaque24 == nullptr && alpha == 0 && visual != 0 && red == 8) opaque24 = c;
        }
        if (config == nullptr) config = opaque24;
        if (config == nullptr) {
            KLOG_DEBUG("no EGL config for the window's visual 0x{:x}", window_visual_id);
            return nullptr;
        }
        EGLint red_size = 0;
        egl.eglGetConfigAttrib(d, config, EGL_RED_SIZE, &red_size);
        auto dev = std::make_shared<GlDev>();
        dev->display = display;
        dev->config = config;
        // Its minimum swap interval decides whether Immediate is offered.
        egl.eglGetConfigAttrib(d, config, EGL_MIN_SWAP_INTERVAL, &dev->min_swap_interval);
        // eglCreateContext makes a context of the bound API, so GL ES is bound first.
        egl.eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint context_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
        dev->context = egl.eglCreateContext(d, config, EGL_NO_CONTEXT, context_attribs);
        if (dev->context == EGL_NO_CONTEXT) {
            KLOG_DEBUG("eglCreateContext failed: {}", egl_error(egl));
            // Returning here drops `dev`, whose destructor destroys whatever was made so far.
            return nullptr;
        }
        if (!display->surfaceless) {
            // A 1x1 pbuffer gives make_current a surface before any window surface exists.
            const EGLint pb[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
            dev->pbuffer = egl.eglCreatePbufferSurface(d, config, pb);
            if (dev->pbuffer == EGL_NO_SURFACE) {
                KLOG_DEBUG("eglCreatePbufferSurface failed: {}", egl_error(egl));
                return nullptr;
            }
        }
        try {
            // The context must be current for the GL queries below.
            dev->make_current();
        } catch (const Failure& e) {
            KLOG_DEBUG("{}", e.what());
            return nullptr;
        }
        bool missing = false;
// Every GL entry point is loaded through EGL, and any null one refuses the adapter.
#define KG_LOAD_GL(type, fn)                                                           \
    dev->gl.fn = reinterpret_cast<type>(egl.eglGetProcAddress(#fn));                   \
    missing = missing || dev->gl.fn == nullptr;
        KG_GL_FNS(KG_LOAD_GL)
#undef KG_LOAD_GL
        if (missing) {
            KLOG_DEBUG("a GL ES 3 entry point is missing");
            return nullptr;
        }
        GLint viewport[2] = {0, 0};
        GLint renderbuffer = 0;
        GLint texture = 0;
        dev->gl.glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
        dev->gl.glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
        dev->gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
        // The smallest of the viewport width and height, the renderbuffer size and the texture
        // size, clamped at 0; for example, 16384, 16384, 16384 and 8192 give 8192.
        dev->max_surface_side =
            static_cast<std::uint32_t>(std::max(0, std::min({viewport[0], viewport[1], renderbuffer, texture})));
        const auto* renderer = reinterpret_cast<const char*>(dev->gl.glGetString(GL_RENDERER));
        auto adapter = std::make_shared<GlAdapterImpl>(dev, renderer != nullptr ? renderer : "unknown GL renderer");
        adapter->min_swap_interval = dev->min_swap_interval;
        // sRGB window surfaces are 8-bit ones.
        dev->srgb_surfaces = display->colorspace && red_size == 8;
        return adapter;
    }

private:
    std::shared_ptr<Egl> egl_;
};

}  // namespace

std::shared_ptr<InstanceBackend> create_gl_instance(const InstanceDescriptor&, std::string& why) {
    // Logs the reason at WARN, hands it to the caller in `why` and yields null.
    auto unavailable = [&why](std::string text) -> std::shared_ptr<InstanceBackend> {
        KLOG_WARN("{}", text);
        why = std::move(text);
        return nullptr;
    };
    // Tries the versioned library name first, then the unversioned one.
    void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        lib = dlopen("libEGL.so", RTLD_NOW | RTLD_LOCAL);
    }
    if (lib == nullptr) {
        return unavailable(fmt::format("EGL is unavailable: {}", dlerror()));
    }
    auto egl = std::make_shared<Egl>();
    egl->lib = lib;
    // eglGetProcAddress itself must come from dlsym; every other EGL function falls back to it.
    egl->eglGetProcAddress = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(lib, "eglGetProcAddress"));
    if (egl->eglGetProcAddress == nullptr) {
        return unavailable("libEGL without eglGetProcAddress");
    }
    bool missing = false;
// Each function is looked up with dlsym first and eglGetProcAddress second; one missing entry
// point makes EGL unavailable.
#define KG_LOAD_EGL(type, fn)                                                    \
    egl->fn = reinterpret_cast<type>(dlsym(lib, #fn));                           \
    if (egl->fn == nullptr) egl->fn = reinterpret_cast<type>(egl->eglGetProcAddress(#fn)); \
    missing = missing || egl->fn == nullptr;
    KG_EGL_FNS(KG_LOAD_EGL)
#undef KG_LOAD_EGL
    if (missing) {
        return unavailable("libEGL is missing EGL 1.5 entry points");
    }
    // Client extensions are queried without a display. Either X11 platform extension is accepted,
    // since surfaces open their display on the X11 platform.
    const char* client = egl->eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!has_extension(client, "EGL_KHR_platform_x11") && !has_extension(client, "EGL_EXT_platform_x11")) {
        return unavailable("EGL has no X11 platform");
    }
    return std::make_shared<GlInstanceBackend>(egl);
}

}  // namespace kelvane::gpu::detail
