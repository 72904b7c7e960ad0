/* A plain-C client of libkavrin_inproc: its own EGL context on the X display, a client-driven
 * window on the maker's display, one solid quilt drawn through the lenticular pass, the screen
 * read back from the X server and saved through the library.
 * Usage: kavrin_client <output.png>. Prints what it learnt as key=value lines; exit 0 on success. */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kavrin_inproc.h>

#define GL_TEXTURE_2D 0x0DE1
#define GL_RGBA 0x1908
#define GL_RGBA8 0x8058
#define GL_UNSIGNED_BYTE 0x1401
#define GL_TEXTURE_MIN_FILTER 0x2801
#define GL_TEXTURE_MAG_FILTER 0x2800
#define GL_NEAREST 0x2600

typedef void (*GenTextures)(int, unsigned*);
typedef void (*BindTexture)(unsigned, unsigned);
typedef void (*TexParameteri)(unsigned, unsigned, int);
typedef void (*TexImage2D)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);

static int fail(const char* what)
{
    fprintf(stderr, "kavrin_client: %s\n", what);
    return 1;
}

static void print_text(const char* key, bool (*query)(unsigned long, int*, wchar_t*), unsigned long handle)
{
    int length = 0;
    wchar_t* text;
    int i;
    if (!query(handle, &length, NULL))
        return;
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
        EGLint visual = 0;
        eglGetConfigAttrib(display, configs[i], EGL_NATIVE_VISUAL_ID, &visual);
        if ((VisualID)visual == root)
            return configs[i];
    }
    return configs[0];
}

int main(int argc, char** argv)
{
    static const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 1,
                                                EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                                EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    static const EGLint pbuffer_size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    Display* x;
    Display* reader;
    EGLDisplay display;
    EGLConfig config;
    EGLContext context;
    EGLSurface surface;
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

    if (argc != 2)
        return fail("usage: kavrin_client <output.png>");
    XInitThreads();
    x = XOpenDisplay(NULL);
    reader = XOpenDisplay(NULL);
    if (!x || !reader)
        return fail("no X display");
    display = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x, NULL);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, NULL, NULL))
        return fail("no EGL display");
    config = pick_config(x, display);
    eglBindAPI(EGL_OPENGL_API);
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    surface = eglCreatePbufferSurface(display, config, pbuffer_size);
    if (context == EGL_NO_CONTEXT || surface == EGL_NO_SURFACE || !eglMakeCurrent(display, surface, surface, context))
        return fail("no EGL context");

    if (!kavrin_version(&major, &minor, &build, version_text, 32))
        return fail("kavrin_version");
    printf("version=%lu.%lu.%lu\n", major, minor, build);
    initialize_kavrin();
    if (!instance_window_gl(&handle, true, -1))
        return fail("instance_window_gl");
    printf("handle=%lu\n", handle);
    printf("context_current=%d\n", eglGetCurrentContext() == context);
    print_text("name", get_device_name, handle);
    print_text("serial", get_device_serial, handle);
    if (get_default_quilt_settings(handle, &aspect, &qx, &qy, &tx, &ty))
        printf("quilt=%g %d %d %d %d\n", (double)aspect, qx, qy, tx, ty);
    if (get_calibration(handle, &center, &pitch, &slope, &screen_w, &screen_h, &dpi, &flip, &mode, &cells, NULL))
        printf("calibration=%g %g %g %d %d %g\n", (double)center, (double)pitch, (double)slope, screen_w, screen_h,
               (double)dpi);
    if (!window_dimensions(handle, &width, &height) || width == 0 || height == 0)
        return fail("window_dimensions");

    {
        GenTextures gen = (GenTextures)eglGetProcAddress("glGenTextures");
        BindTexture bind = (BindTexture)eglGetProcAddress("glBindTexture");
        TexParameteri parameter = (TexParameteri)eglGetProcAddress("glTexParameteri");
        TexImage2D upload = (TexImage2D)eglGetProcAddress("glTexImage2D");
        texels = malloc(64 * 64 * 4);
        if (!texels || !gen || !bind || !parameter || !upload)
            return fail("no GL");
        for (i = 0; i < 64 * 64 * 4; i += 4) {
            texels[i] = 200;
            texels[i + 1] = 40;
            texels[i + 2] = 90;
            texels[i + 3] = 255;
        }
        gen(1, &texture);
        bind(GL_TEXTURE_2D, texture);
        parameter(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        parameter(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        upload(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
        bind(GL_TEXTURE_2D, 0);
        free(texels);
    }
    for (i = 0; i < 2; ++i)
        if (!draw_interop_quilt_texture_gl(handle, texture, GL_RGBA, 64, 64, 4, 4, (float)width / (float)height, 0))
            return fail("draw_interop_quilt_texture_gl");
    printf("context_current_after_draw=%d\n", eglGetCurrentContext() == context);

    image = XGetImage(reader, DefaultRootWindow(reader), 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    screen = malloc(width * height * 4);
    if (!image || !screen)
        return fail("XGetImage");
    /* The library's images run bottom to top. */
    for (row = 0; row < height; ++row)
        for (column = 0; column < width; ++column) {
            unsigned long value = XGetPixel(image, (int)column, (int)row);
            unsigned char* out = screen + ((height - 1 - row) * width + column) * 4;
            out[0] = (unsigned char)((value >> 16) & 0xFF);
            out[1] = (unsigned char)((value >> 8) & 0xFF);
            out[2] = (unsigned char)(value & 0xFF);
            out[3] = 255;
        }
    XDestroyImage(image);
    if (!save_image_to_file(handle, argv[1], screen, GL_RGBA, width, height))
        return fail("save_image_to_file");
    free(screen);

    uninitialize_kavrin();
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(display, surface);
    eglDestroyContext(display, context);
    eglTerminate(display);
    XCloseDisplay(reader);
    XCloseDisplay(x);
    printf("done=1\n");
    return 0;
}
