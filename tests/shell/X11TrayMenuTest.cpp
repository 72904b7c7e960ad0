// The tray's GTK menu on an X display with a private session bus: it mirrors the model, and
// choosing an item runs the entry's callback.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "PrivateDbus.h"
#include "ShellFakes.h"
#include "linux/Tray.h"

namespace {

using namespace shelltest;

// Walks the GtkMenu beside the entries it was built from.
void expect_mirrors(GtkWidget* menu, const tray_menu* entries, std::string path = "")
{
    // The list is the caller's to free, but the widgets in it still belong to the menu.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    size_t i = 0;
    for (GList* child = children; child; child = child->next, ++i) {
        const tray_menu& entry = entries[i];
        // An entry with empty text ends the array, so meeting it while items remain means the menu
        // has too many. The assertion leaves only this call, not the whole test.
        ASSERT_FALSE(entry.text.empty()) << path << ": more items than entries";
        auto* item = GTK_WIDGET(child->data);
        if (entry.text == kTraySeparator) {
            EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(item)) << path << i;
            continue;
        }
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        EXPECT_EQ(std::string(label ? label : ""), entry.text) << path << i;
        EXPECT_EQ(gtk_widget_get_sensitive(item) == TRUE, entry.disabled == 0) << entry.text;
        GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
        EXPECT_EQ(submenu != nullptr, entry.submenu != nullptr) << entry.text;
        // A submenu missing on one side has been reported above; descending needs both.
        if (submenu && entry.submenu)
            expect_mirrors(submenu, entry.submenu.get(), path + entry.text + "/");
    }
    // After three items, for example, entries[3] must be the terminator.
    EXPECT_TRUE(entries[i].text.empty()) << path << ": fewer items than entries";
    g_list_free(children);
}

GtkWidget* item_labelled(GtkWidget* menu, const std::string& prefix)
{
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child && !found; child = child->next) {
        const char* label = GTK_IS_MENU_ITEM(child->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(child->data)) : nullptr;
        // rfind from position 0 can match only at the start, making this a prefix test. The first
        // match wins, and null is returned if there is none.
        if (label && std::string(label).rfind(prefix, 0) == 0)
            found = GTK_WIDGET(child->data);
    }
    g_list_free(children);
    return found;
}

class X11TrayMenuTest : public ShellTest {};

TEST_F(X11TrayMenuTest, TheGtkMenuMirrorsTheModelAndAnItemRunsItsCallback)
{
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
    x11test::PrivateDbus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    // Set before the tray exists, because GTK and the D-Bus library read the environment when they
    // start. NO_AT_BRIDGE keeps GTK from loading its accessibility bridge.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    // The platform tray starts GTK and its indicator on this display.
    Tray tray(service, -1);
    ASSERT_TRUE(gdk_display_get_default()) << "GTK did not start";
    const auto record = tray.UpdateTray();
    GtkWidget* menu = Tray::build_menu(record->menu.get());
    // Takes a reference of the test's own, sinking a floating one, so the pointer stays valid
    // until the unref after gtk_widget_destroy.
    g_object_ref_sink(menu);
    expect_mirrors(menu, record->menu.get());

    // The colon and blank keep a label such as "Display 10: " from matching.
    GtkWidget* display = item_labelled(menu, "Display 1: ");
    ASSERT_TRUE(display);
    GtkWidget* toggle = item_labelled(gtk_menu_item_get_submenu(GTK_MENU_ITEM(display)), "Toggle Window");
    ASSERT_TRUE(toggle);
    // Activation runs the callback before returning, so the window can be checked at once.
    gtk_menu_item_activate(GTK_MENU_ITEM(toggle));
    ASSERT_EQ(made_count(), 1u);
    // Starts at a value the test does not expect, so an output left unwritten fails the check.
    int head = -1;
    made[0]->get_head_index(head);
    EXPECT_EQ(head, 1);
    bool showing = false;
    made[0]->get_showing(showing);
    EXPECT_TRUE(showing) << "Toggle Window ran for display 1";

    gtk_widget_destroy(menu);
    g_object_unref(menu);

    // The loop replaces the indicator's menu when the displays change (at pass 33), with the
    // indicator's own main-loop work running in between.
    int passes = 0;
    // Posts itself again on each pass, so it counts the loop's turns. The displays change at pass
    // 10, ahead of the menu's replacement, and pass 80 ends the loop by tearing the tray down
    // instead of reposting. It captures locals by reference, which live until go_modal() has
    // returned.
    std::function<void()> step = [&] {
        if (++passes == 10)
            information->set_makers({true});
        if (passes == 80)
            tray.teardown_process();
        else
            service->post_work_to_main_thread(step);
    };
    // Queued first because go_modal() blocks until the teardown.
    service->post_work_to_main_thread(step);
    EXPECT_EQ(tray.go_modal(), 0);
    // A fresh model of the changed displays has the same fingerprint as the menu in use, so the
    // loop did replace the old one.
    EXPECT_EQ(tray.current_menu()->fingerprint, tray.UpdateTray()->fingerprint);
}

} // namespace
