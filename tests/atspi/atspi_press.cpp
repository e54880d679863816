// What a screen reader does, through AT-SPI: find an application by name, find a button in its
// tree by its accessible name, press it through its accessible action, and wait until a button
// with another name appears (the pressed button renamed by the state it started) and, when
// given, a notification with the awaited announcement.
//
//   atspi_press <application> <button name> <name to wait for> [seconds] [announcement]
//
// Exit status 0 when the awaited name appeared, 1 otherwise, with what was seen on stderr.
#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string takeString(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

bool isButton(AtspiRole role) {
    return role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON;
}

bool isNotice(AtspiRole role) {
    return role == ATSPI_ROLE_NOTIFICATION || role == ATSPI_ROLE_ALERT;
}

using Kind = bool (*)(AtspiRole);

// Depth-first through the tree for an element of a kind with a name; collects the names of
// that kind for the report.
AtspiAccessible* find(AtspiAccessible* node, Kind kind, const std::string& name,
                      std::vector<std::string>& seen, int depth = 0) {
    if (depth > 40)
        return nullptr;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(node, &error);
    g_clear_error(&error);
    if (kind(role)) {
        const std::string label = takeString(atspi_accessible_get_name(node, &error));
        g_clear_error(&error);
        seen.push_back(label);
        if (label == name) {
            g_object_ref(node);
            return node;
        }
    }
    const gint count = atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
        g_clear_error(&error);
        if (!child)
            continue;
        AtspiAccessible* hit = find(child, kind, name, seen, depth + 1);
        g_object_unref(child);
        if (hit)
            return hit;
    }
    return nullptr;
}

AtspiAccessible* findApplication(const std::string& name) {
    GError* error = nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    AtspiAccessible* found = nullptr;
    for (gint i = 0; i < count && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!app)
            continue;
        if (takeString(atspi_accessible_get_name(app, &error)) == name)
            found = app;
        else
            g_object_unref(app);
        g_clear_error(&error);
    }
    g_object_unref(desktop);
    return found;
}

using Clock = std::chrono::steady_clock;

// Retries `find` until it gives something or the time is up; the app may still be starting.
AtspiAccessible* waitFor(const std::string& application, Kind kind, const std::string& name,
                         Clock::time_point deadline, std::vector<std::string>& seen) {
    while (Clock::now() < deadline) {
        seen.clear();
        if (AtspiAccessible* app = findApplication(application)) {
            AtspiAccessible* hit = find(app, kind, name, seen);
            g_object_unref(app);
            if (hit)
                return hit;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return nullptr;
}

void report(const char* what, const std::string& name, const std::vector<std::string>& seen) {
    std::fprintf(stderr, "atspi_press: %s \"%s\"; seen:\n", what, name.c_str());
    for (const std::string& s : seen)
        std::fprintf(stderr, "  \"%s\"\n", s.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: atspi_press <application> <button> <awaited> [seconds]\n");
        return 2;
    }
    const std::string application = argv[1], button = argv[2], awaited = argv[3];
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 30;
    if (atspi_init() < 0) {
        std::fprintf(stderr, "atspi_press: cannot reach the accessibility bus\n");
        return 1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::string> seen;
    AtspiAccessible* target = waitFor(application, isButton, button, deadline, seen);
    if (!target) {
        report("no button named", button, seen);
        return 1;
    }
    AtspiAction* action = atspi_accessible_get_action_iface(target);
    GError* error = nullptr;
    const std::string actionName =
        action ? takeString(atspi_action_get_action_name(action, 0, &error)) : std::string();
    g_clear_error(&error);
    const bool pressed = action && atspi_action_do_action(action, 0, &error);
    if (!pressed) {
        std::fprintf(stderr, "atspi_press: action \"%s\" failed: %s\n", actionName.c_str(),
                     error ? error->message : "no action interface");
        return 1;
    }
    std::printf("pressed \"%s\" through its action \"%s\"\n", button.c_str(), actionName.c_str());
    if (action)
        g_object_unref(action);
    g_object_unref(target);
    AtspiAccessible* after = waitFor(application, isButton, awaited, deadline, seen);
    if (!after) {
        report("never saw a button named", awaited, seen);
        return 1;
    }
    g_object_unref(after);
    std::printf("found \"%s\"\n", awaited.c_str());
    if (argc > 5) {
        const std::string announcement = argv[5];
        AtspiAccessible* notice = waitFor(application, isNotice, announcement, deadline, seen);
        if (!notice) {
            report("never heard the announcement", announcement, seen);
            return 1;
        }
        g_object_unref(notice);
        std::printf("announced \"%s\"\n", announcement.c_str());
    }
    atspi_exit();
    return 0;
}
