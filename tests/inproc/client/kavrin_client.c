/* A plain-C client of libkavrin_inproc: its own EGL or GLX context on the X display, a
 * client-driven window on the maker's display, a quilt of 2 x 2 views of 32 x 32 texels drawn
 * through the lenticular pass, the screen read back from the X server and saved through the
 * library. The views are, from the top left: red, green, blue, yellow (see kViews); texture row 0
 * is the quilt's bottom.
 * Usage: kavrin_client <output.png> [egl|glx]. Prints what it learnt as key=value lines; exit 0 on
 * success. */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kavrin_inproc.h>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#endif

#ifndef GLX_CONTEXT_MAJOR_VERSION_ARB
/* Fallbacks for GLX headers without the context-creation extension. Only the first name is tested,
   so the four are taken to be defined or missing together. */
#define GLX_CONTEXT_MAJOR_VERSION_ARB 0x2091
#define GLX_CONTEXT_MINOR_VERSION_ARB 0x2092
#define GLX_CONTEXT_PROFILE_MASK_ARB 0x9126
#define GLX_CONTEXT_CORE_PROFILE_BIT_ARB 0x00000001
#endif

#define kQuiltColumns 2
#define kQuiltRows 2
/* Texels along each side of one view, so the whole quilt is 64 by 64 texels. */
#define kTile 32
/* Indexed by view, left to right and then down from the top row. The bytes are in R, G, B, A
   order, the layout given to the texture upload, so a texel is copied whole. */
static const unsigned char kViews[4][4] = {{250, 20, 20, 255}, {20, 240, 30, 255}, {30, 40, 230, 255}, {200, 190, 60, 255}};

/* Signatures of the GL functions fetched at run time through gl_function. Plain int and unsigned
   stand for GLint, GLsizei, GLenum and GLuint. */
typedef void (*GenTextures)(int, unsigned*);
typedef void (*BindTexture)(unsigned, unsigned);
typedef void (*TexParameteri)(unsigned, unsigned, int);
typedef void (*TexImage2D)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);

/* Under LeakSanitizer the GL driver stays loaded to the end: the display's end unloads it, and
 * its allocations then have no module left to be suppressed by. */
static void pin_the_gl_driver(void)
{
#if defined(__SANITIZE_ADDRESS__)
    /* Tried in order until one loads. RTLD_NODELETE keeps the module mapped even when its other
       users close it, so the handle need not be kept. If none loads, the run goes on. */
    static const char* const paths[] = {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                                        "/usr/lib/aarch64-linux-gnu/dri/swrast_dri.so", "/usr/lib/dri/swrast_dri.so"};
    size_t i;
    for (i = 0; i < sizeof paths / sizeof paths[0]; ++i)
        if (dlopen(paths[i], RTLD_NOW | RTLD_NODELETE))
            return;
#endif
}

/* Returns the exit status instead of exiting, so main can write "return fail(...)". What is open
   at that point is left to the end of the process. */
static int fail(const char* what)
{
    fprintf(stderr, "kavrin_client: %s\n", what);
    return 1;
}

/* Prints one key=value line using a query that is called twice: with NULL text to learn the
   length, then with a buffer to fill. If either call fails the line is left out and the run
   continues. */
static void print_text(const char* key, bool (*query)(unsigned long, int*, wchar_t*), unsigned long handle)
{
    int length = 0;
    wchar_t* text;
    int i;
    if (!query(handle, &length, NULL))
        return;
    /* One zeroed element beyond the reported length keeps the text terminated even if the query
       writes only the characters. */
    text = calloc((size_t)length + 1, sizeof(wchar_t));
    if (!text || !query(handle, &length, text)) {
        free(text);
        return;
    }
    printf("%s=", key);
    for (i = 0; i < length; ++i)
        putchar((int)text[i]);
    printf("\n");
    free(text);
}

/* The client's context, of either API, current on this thread. */
struct Client {
    /* Nonzero selects the glx_ members, zero the egl_ ones. The members of the API not in use stay
       zero. */
    int glx;
    Display* x;
    EGLDisplay egl_display;
    EGLContext egl_context;
    EGLSurface egl_surface;
    GLXContext glx_context;
    GLXPbuffer glx_pbuffer;
};

/* A neutral pointer type: the caller must cast it to the real signature before calling. */
typedef void (*GlFunction)(void);

static GlFunction gl_function(const struct Client* client, const char* name)
{
    if (client->glx)
        return (GlFunction)glXGetProcAddress((const GLubyte*)name);
    return (GlFunction)eglGetProcAddress(name);
}

/* Compares contexts only, not surfaces. main prints the result after the window is made and again
   after drawing, which shows whether the library left the client's context current. */
static int client_current(const struct Client* client)
{
    if (client->glx)
        return glXGetCurrentContext() == client->glx_context;
    return eglGetCurrentContext() == client->egl_context;
}

/* Prefers a config whose visual is the default visual of the screen and otherwise takes the first
   match. At most 64 matches are looked at; NULL means there were none. */
static EGLConfig pick_config(Display* x, EGLDisplay display)
{
    static const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT | EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE,
                                    EGL_OPENGL_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                    EGL_DEPTH_SIZE, 24, EGL_NONE};
    EGLConfig configs[64];
    EGLint count = 0, i;
    VisualID root = XVisualIDFromVisual(DefaultVisual(x, DefaultScreen(x)));
    if (!eglChooseConfig(display, wanted, configs, 64, &count) || count < 1)
        return NULL;
    for (i = 0; i < count; ++i) {
        /* Stays 0 if the query fails, and 0 matches no real visual. */
        EGLint visual = 0;
        eglGetConfigAttrib(display, configs[i], EGL_NATIVE_VISUAL_ID, &visual);
        if ((VisualID)visual == root)
            return configs[i];
    }
    return configs[0];
}

static int open_egl(struct Client* client)
{
    static const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 1,
                                                EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                                EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    /* The pbuffer only gives the context a surface to be current on; its size has no bearing on
       the quilt or the window. */
    static const EGLint pbuffer_size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLConfig config;
    client->egl_display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, client->x, NULL);
    if (client->egl_display == EGL_NO_DISPLAY || !eglInitialize(client->egl_display, NULL, NULL))
        return 0;
    config = pick_config(client->x, client->egl_display);
    /* The bound API is per-thread state that starts as OpenGL ES. It must be set before the
       context is created, and eglGetCurrentContext in client_current also answers for the bound
       API. */
    eglBindAPI(EGL_OPENGL_API);
    client->egl_context = eglCreateContext(client->egl_display, config, EGL_NO_CONTEXT, context_attributes);
    client->egl_surface = eglCreatePbufferSurface(client->egl_display, config, pbuffer_size);
    return client->egl_context != EGL_NO_CONTEXT && client->egl_surface != EGL_NO_SURFACE &&
           eglMakeCurrent(client->egl_display, client->egl_surface, client->egl_surface, client->egl_context);
}

typedef GLXContext (*CreateContextAttribs)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

static int open_glx(struct Client* client)
{
    static const int wanted[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT | GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                                 GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DEPTH_SIZE, 24, None};
    static const int context_attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 4, GLX_CONTEXT_MINOR_VERSION_ARB, 1,
                                             GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    static const int pbuffer_size[] = {GLX_PBUFFER_WIDTH, 16, GLX_PBUFFER_HEIGHT, 16, None};
    int count = 0, i;
    GLXFBConfig config;
    GLXFBConfig* configs = glXChooseFBConfig(client->x, DefaultScreen(client->x), wanted, &count);
    VisualID root = XVisualIDFromVisual(DefaultVisual(client->x, DefaultScreen(client->x)));
    /* An extension entry point, so it is looked up by name rather than linked. */
    CreateContextAttribs create =
        (CreateContextAttribs)glXGetProcAddress((const GLubyte*)"glXCreateContextAttribsARB");
    if (!configs || count < 1 || !create)
        return 0;
    /* The first config is the fallback; the loop replaces it when one has the default visual. */
    config = configs[0];
    for (i = 0; i < count; ++i) {
        /* NULL for a config without an X visual. The comparison is made before the info is freed. */
        XVisualInfo* info = glXGetVisualFromFBConfig(client->x, configs[i]);
        const int same = info && info->visualid == root;
        if (info)
            XFree(info);
        if (same) {
            config = configs[i];
            break;
        }
    }
    /* Frees only the array; the chosen config handle stays usable. */
    XFree(configs);
    client->glx_context = create(client->x, config, NULL, True, context_attributes);
    client->glx_pbuffer = glXCreatePbuffer(client->x, config, pbuffer_size);
    return client->glx_context && client->glx_pbuffer &&
           glXMakeContextCurrent(client->x, client->glx_pbuffer, client->glx_pbuffer, client->glx_context);
}

/* The context is released from the thread first, since destroying a current one is put off until
   it is no longer current. It needs client->x still open, so main closes the displays afterwards. */
static void close_client(struct Client* client)
{
    if (client->glx) {
        glXMakeContextCurrent(client->x, None, None, NULL);
        glXDestroyPbuffer(client->x, client->glx_pbuffer);
        glXDestroyContext(client->x, client->glx_context);
        return;
    }
    eglMakeCurrent(client->egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(client->egl_display, client->egl_surface);
    eglDestroyContext(client->egl_display, client->egl_context);
    eglTerminate(client->egl_display);
}

int main(int argc, char** argv)
{
    struct Client client;
    /* A second connection, used only to read the screen back, so the pixels come from the server
       and not from the drawing connection's state. */
    Display* reader;
    unsigned long handle = 0, width = 0, height = 0, major = 0, minor = 0, build = 0;
    unsigned texture = 0;
    unsigned char* texels;
    unsigned char* screen;
    wchar_t version_text[32];
    float center = 0, pitch = 0, slope = 0, dpi = 0, flip = 0, aspect = 0;
    int screen_w = 0, screen_h = 0, mode = 0, cells = 0, qx = 0, qy = 0, tx = 0, ty = 0;
    unsigned long row, column;
    size_t i;
    XImage* image;

    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "egl") != 0 && strcmp(argv[2], "glx") != 0))
        return fail("usage: kavrin_client <output.png> [egl|glx]");
    memset(&client, 0, sizeof client);
    client.glx = argc == 3 && strcmp(argv[2], "glx") == 0;
    pin_the_gl_driver();
    /* Has to come before the other Xlib calls. */
    XInitThreads();
    client.x = XOpenDisplay(NULL);
    reader = XOpenDisplay(NULL);
    if (!client.x || !reader)
        return fail("no X display");
    if (!(client.glx ? open_glx(&client) : open_egl(&client)))
        return fail(client.glx ? "no GLX context" : "no EGL context");

    if (!kavrin_version(&major, &minor, &build, version_text, 32))
        return fail("kavrin_version");
    printf("version=%lu.%lu.%lu\n", major, minor, build);
    initialize_kavrin();
    if (!instance_window_gl(&handle, true, -1))
        return fail("instance_window_gl");
    printf("handle=%lu\n", handle);
    printf("context_current=%d\n", client_current(&client));
    print_text("name", get_device_name, handle);
    print_text("serial", get_device_serial, handle);
    if (get_default_quilt_settings(handle, &aspect, &qx, &qy, &tx, &ty))
        printf("quilt=%g %d %d %d %d\n", (double)aspect, qx, qy, tx, ty);
    if (get_calibration(handle, &center, &pitch, &slope, &screen_w, &screen_h, &dpi, &flip, &mode, &cells, NULL))
        printf("calibration=%g %g %g %d %d %g\n", (double)center, (double)pitch, (double)slope, screen_w, screen_h,
               (double)dpi);
    /* Unlike the queries above, this one is required: the size gives the aspect ratio, where a
       zero height would divide by zero, and the size of the readback. */
    if (!window_dimensions(handle, &width, &height) || width == 0 || height == 0)
        return fail("window_dimensions");

    {
        const int quilt_w = kQuiltColumns * kTile, quilt_h = kQuiltRows * kTile;
        GenTextures gen = (GenTextures)gl_function(&client, "glGenTextures");
        BindTexture bind = (BindTexture)gl_function(&client, "glBindTexture");
        TexParameteri parameter = (TexParameteri)gl_function(&client, "glTexParameteri");
        TexImage2D upload = (TexImage2D)gl_function(&client, "glTexImage2D");
        int x, y;
        texels = malloc((size_t)quilt_w * quilt_h * 4);
        if (!texels || !gen || !bind || !parameter || !upload)
            return fail("no GL");
        for (y = 0; y < quilt_h; ++y)
            for (x = 0; x < quilt_w; ++x) {
                /* Texture rows count from the bottom but views from the top, so the row is
                   flipped. Texel (0, 0) gives (1 - 0) * 2 + 0 = 2, blue; texel (40, 40) gives (1 -
                   1) * 2 + 1 = 1, green. */
                const int view = (kQuiltRows - 1 - y / kTile) * kQuiltColumns + x / kTile;
                memcpy(texels + ((size_t)y * quilt_w + x) * 4, kViews[view], 4);
            }
        gen(1, &texture);
        bind(GL_TEXTURE_2D, texture);
        /* The default minifying filter needs mipmaps, and with only level 0 uploaded the texture
           would be incomplete. Nearest sampling also keeps neighbouring views from blending. */
        parameter(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        parameter(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        upload(GL_TEXTURE_2D, 0, GL_RGBA8, quilt_w, quilt_h, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
        bind(GL_TEXTURE_2D, 0);
        /* glTexImage2D has copied the texels by the time it returns. */
        free(texels);
        /* The same quilt is drawn twice, and either failure ends the run. The aspect is divided as
           floats: 1920 by 1080 gives about 1.78, where integers would give 1. */
        for (i = 0; i < 2; ++i)
            if (!draw_interop_quilt_texture_gl(handle, texture, GL_RGBA, (unsigned long)quilt_w,
                                               (unsigned long)quilt_h, kQuiltColumns, kQuiltRows,
                                               (float)width / (float)height, 0))
                return fail("draw_interop_quilt_texture_gl");
    }
    printf("context_current_after_draw=%d\n", client_current(&client));

    /* Reads the root window from its top left corner, so the picture holds the library's window
       only as far as that window covers this area. */
    image = XGetImage(reader, DefaultRootWindow(reader), 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    screen = malloc(width * height * 4);
    if (!image || !screen)
        return fail("XGetImage");
    /* The library's images run bottom to top. */
    for (row = 0; row < height; ++row)
        for (column = 0; column < width; ++column) {
            unsigned long value = XGetPixel(image, (int)column, (int)row);
            /* In an image 4 wide and 3 high, row 0, column 1 goes to byte (2 * 4 + 1) * 4 = 36, in
               the last row of the buffer. */
            unsigned char* out = screen + ((height - 1 - row) * width + column) * 4;
            /* Takes the pixel as 0xRRGGBB: 0xFA1414 gives 250, 20, 20. Alpha is set to opaque, not
               read from the screen. */
            out[0] = (unsigned char)((value >> 16) & 0xFF);
            out[1] = (unsigned char)((value >> 8) & 0xFF);
            out[2] = (unsigned char)(value & 0xFF);
            out[3] = 255;
        }
    XDestroyImage(image);
    /* Needs the handle, so it comes before the library is shut down. */
    if (!save_image_to_file(handle, argv[1], screen, GL_RGBA, width, height))
        return fail("save_image_to_file");
    free(screen);

    /* The library ends while the client's context is still current and its display open; then the
       context goes, then the connections. */
    uninitialize_kavrin();
    close_client(&client);
    XCloseDisplay(reader);
    XCloseDisplay(client.x);
    /* Printed after all teardown, so its absence shows that a run stopped early, even during
       shutdown. */
    printf("done=1\n");
    return 0;
}
