// Saves the whole display as a PNG: the window tests' record of what a user would have seen.
// A scale above 1 enlarges it smoothly, for a text reader (OCR) that wants letters taller than a
// window's 13 px ones.
// Usage: corvane_screenshot <file.png> [scale]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const int scale = argc == 3 ? std::atoi(argv[2]) : 1;
  if (argc < 2 || argc > 3 || scale < 1 || scale > 4 || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "usage: corvane_screenshot <file.png> [scale 1..4] (needs a display)\n");
    return 2;
  }
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (shot == nullptr) return 1;
  if (scale > 1) {
    GdkPixbuf* large = gdk_pixbuf_scale_simple(shot, width * scale, height * scale, GDK_INTERP_BILINEAR);
    g_object_unref(shot);
    shot = large;
    if (shot == nullptr) return 1;
  }
  const bool saved = gdk_pixbuf_save(shot, argv[1], "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved ? 0 : 1;
}
