// The library exports exactly its C functions and loads on its own.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The whole public list, compared in both directions, so adding or removing a C function means
// changing it here. The Metal and surface functions are expected along with the others.
const std::set<std::string> kExports = {
    "kavrin_version", "initialize_kavrin", "uninitialize_kavrin", "instance_window_gl", "instance_window_metal",
    "instance_offscreen_window", "quiltify_rgbd", "window_dimensions", "lock_rendering", "unlock_rendering",
    "max_texture_size", "set_interop_quilt_texture_gl", "register_keydown_callback", "unregister_keydown_callback",
    "register_keyup_callback", "unregister_keyup_callback", "register_mouse_l_buttondown_callback",
    "unregister_mouse_l_buttondown_callback", "register_mouse_r_buttondown_callback",
    "unregister_mouse_r_buttondown_callback", "register_mouse_l_buttonup_callback",
    "unregister_mouse_l_buttonup_callback", "register_mouse_r_buttonup_callback",
    "unregister_mouse_r_buttonup_callback", "register_mouse_m_buttonup_callback",
    "unregister_mouse_m_buttonup_callback", "register_mouse_m_buttondown_callback",
    "unregister_mouse_m_buttondown_callback", "register_mousemove_callback", "unregister_mousemove_callback",
    "register_mousewheel_callback", "unregister_mousewheel_callback", "show_window",
    "draw_interop_quilt_texture_gl", "save_texture_to_file_gl", "save_image_to_file", "copy_metal_texture",
    "create_metal_texture_with_iosurface", "release_metal_texture", "save_metal_texture_to_file",
    "draw_interop_quilt_texture_metal", "get_calibration", "set_calibration", "get_device_name",
    "get_device_serial", "get_default_quilt_settings", "poll_keyboard_state", "get_calibration_template_count",
    "get_calibration_template_config_version", "get_calibration_template_device_name",
    "get_calibration_template_serial", "get_calibration_template", "kavrin_surface_device_create",
    "kavrin_surface_device_release", "kavrin_surface_texture_create", "kavrin_surface_texture_release",
    "kavrin_surface_texture_lock", "kavrin_surface_texture_unlock", "kavrin_surface_texture_properties",
};

// Reads the library's dynamic symbol table through nm, leaving out the symbols it merely imports.
// If nm can't be started the set is empty, and the caller then reports every export as missing.
std::set<std::string> defined_dynamic_symbols(const std::string& library)
{
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // A line end left on the text would become part of the name and match nothing.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // nm prints address, type and name, so the name is what follows the last space:
        // "0000000000001139 T kavrin_version" yields "kavrin_version".
        const auto space = text.rfind(' ');
        names.insert(space == std::string::npos ? text : text.substr(space + 1));
    }
    // pclose waits for nm and returns its status, so a missing or unreadable library is reported
    // with the command itself.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

TEST(InprocExports, ExactlyTheCFunctions)
{
    const auto names = defined_dynamic_symbols(KAVRIN_INPROC_PATH);
    for (const auto& name : kExports)
        EXPECT_TRUE(names.count(name)) << "missing export " << name;
    for (const auto& name : names)
        EXPECT_TRUE(kExports.count(name)) << "leaked symbol " << name;
}

TEST(InprocExports, LoadsWithEverySymbolResolved)
{
    // RTLD_NOW resolves every function reference during loading, so a dependency that isn't linked
    // fails here and not at some later call. RTLD_LOCAL keeps the library's names out of the
    // global scope.
    void* library = dlopen(KAVRIN_INPROC_PATH, RTLD_NOW | RTLD_LOCAL);
    // The test must stop on null, because dlsym takes a null handle on Linux as a search through
    // the whole program.
    ASSERT_NE(library, nullptr) << dlerror();
    for (const auto& name : kExports)
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
    dlclose(library);
}

} // namespace
