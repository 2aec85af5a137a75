/* A demo game: a window that shows the game's name and version, read from game-info.txt
 * (two lines) in its current folder, so a player sees that the right game started. It
 * also notes its start in started.log there, which the tests read. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "game_start.h"

int main(int argc, char** argv) {
    char name[256] = "Jeu inconnu", version[128] = "?";
    note_start((unsigned long)getpid(), name, sizeof name, version, sizeof version);
    if (getenv("VELMORA_DEMO_GAME_HEADLESS")) {
        /* Tests keep the process alive without a display. */
        sleep(600);
        return 0;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), name);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 270);
    char markup[600];
    char* escaped_name = g_markup_escape_text(name, -1);
    char* escaped_version = g_markup_escape_text(version, -1);
    snprintf(markup, sizeof markup, "<span size='xx-large' weight='bold'>%s</span>\n\nversion %s", escaped_name,
             escaped_version);
    g_free(escaped_name);
    g_free(escaped_version);
    GtkWidget* label = gtk_label_new(NULL);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_container_add(GTK_CONTAINER(window), label);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
