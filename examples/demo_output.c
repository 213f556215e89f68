/* The output folder, the report and the messages of the demonstration
 * host. */
#define _XOPEN_SOURCE 700
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo.h"

/* Folder names are bounded so that every path built from them fits. */
enum { kFolderSize = 2048, kPathSize = 4096 };

static char output_folder[kFolderSize];
static char staging_folder[kFolderSize + 16];  /* FOLDER.incomplete */
static char previous_folder[kFolderSize + 16]; /* FOLDER.previous */
static struct text report;                     /* the body of report.html */
static int in_preformatted;
static struct text pending_maps; /* figures held back by report_map_later */
static struct text summary_html; /* shown at summary_at in the report */
static size_t summary_at;

void text_append(struct text *text, const char *bytes, size_t count) {
  if (text->length + count + 1 > text->capacity) {
    size_t capacity = text->capacity ? text->capacity : 4096;
    char *grown;
    while (capacity < text->length + count + 1) capacity *= 2;
    grown = realloc(text->data, capacity);
    if (grown == NULL) {
      fail("out of memory");
      exit(1);
    }
    text->data = grown;
    text->capacity = capacity;
  }
  memcpy(text->data + text->length, bytes, count);
  text->length += count;
  text->data[text->length] = '\0';
}

static void text_vprintf(struct text *text, const char *format, va_list args) {
  char small[1024];
  va_list copy;
  int needed;
  va_copy(copy, args);
  needed = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return;
  if ((size_t)needed < sizeof small) {
    text_append(text, small, (size_t)needed);
  } else {
    char *large = malloc((size_t)needed + 1);
    if (large == NULL) {
      fail("out of memory");
      exit(1);
    }
    vsnprintf(large, (size_t)needed + 1, format, args);
    text_append(text, large, (size_t)needed);
    free(large);
  }
}

void text_printf(struct text *text, const char *format, ...) {
  va_list args;
  va_start(args, format);
  text_vprintf(text, format, args);
  va_end(args);
}

void text_free(struct text *text) {
  free(text->data);
  text->data = NULL;
  text->length = text->capacity = 0;
}

void fail(const char *format, ...) {
  va_list args;
  fflush(stdout);
  fputs("zor_math_demo: ", stderr);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

const char *html_escape(const char *text) {
  /* A few rotating buffers, so that one call can escape several texts. */
  static char buffers[4][1024];
  static int next;
  char *out = buffers[next++ % 4];
  size_t n = 0;
  for (; *text != '\0' && n + 7 < sizeof buffers[0]; ++text) {
    const char *entity = NULL;
    switch (*text) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
    }
    if (entity != NULL) {
      memcpy(out + n, entity, strlen(entity));
      n += strlen(entity);
    } else {
      out[n++] = *text;
    }
  }
  out[n] = '\0';
  return out;
}

static void end_preformatted(void) {
  if (in_preformatted) text_printf(&report, "</pre>\n");
  in_preformatted = 0;
}

void say(const char *format, ...) {
  struct text line = {0};
  const char *p;
  va_list args;
  va_start(args, format);
  text_vprintf(&line, format, args);
  va_end(args);
  if (line.data == NULL) return;
  fputs(line.data, stdout);
  if (!in_preformatted) text_printf(&report, "<pre>");
  in_preformatted = 1;
  for (p = line.data; *p != '\0';) {
    /* Escape in pieces: html_escape works on bounded lengths. */
    char piece[128];
    size_t n = strlen(p) < sizeof piece - 1 ? strlen(p) : sizeof piece - 1;
    memcpy(piece, p, n);
    piece[n] = '\0';
    text_printf(&report, "%s", html_escape(piece));
    p += n;
  }
  text_free(&line);
}

void report_heading(const char *title) {
  end_preformatted();
  printf("\n== %s ==\n", title);
  text_printf(&report, "<h2>%s</h2>\n", html_escape(title));
}

void report_html(const char *format, ...) {
  va_list args;
  end_preformatted();
  va_start(args, format);
  text_vprintf(&report, format, args);
  va_end(args);
  text_append(&report, "\n", 1);
}

void report_summary_here(void) {
  end_preformatted();
  summary_at = report.length;
}

void report_summary(const char *format, ...) {
  va_list args;
  va_start(args, format);
  text_vprintf(&summary_html, format, args);
  va_end(args);
  text_append(&summary_html, "\n", 1);
}

void report_details_begin(const char *summary) {
  end_preformatted();
  text_printf(&report, "<details><summary>%s</summary>\n", summary);
}

void report_details_end(void) {
  end_preformatted();
  text_printf(&report, "</details>\n");
}

static void add_figure(struct text *to, const char *style, const char *file,
                       const char *caption) {
  text_printf(to,
              "<figure%s><a href=\"%s\"><img src=\"%s\" alt=\"%s\"></a>"
              "<figcaption>%s</figcaption></figure>\n",
              style, file, file, file, caption);
}

void report_figure(const char *file, const char *caption) {
  end_preformatted();
  add_figure(&report, "", file, caption);
}

void report_map_later(const char *file, const char *caption) {
  add_figure(&pending_maps, " class=\"map\"", file, caption);
}

void report_maps(void) {
  end_preformatted();
  if (pending_maps.data != NULL) text_printf(&report, "%s", pending_maps.data);
  text_free(&pending_maps);
}

int embed_staged_file(FILE *out, const char *name) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char in[3];
  size_t n;
  FILE *file = fopen(output_path(name), "rb");
  if (file == NULL) {
    fail("%s: cannot read: %s", output_path(name), strerror(errno));
    return -1;
  }
  while ((n = fread(in, 1, 3, file)) > 0) {
    const unsigned long group = (unsigned long)in[0] << 16 |
                                (n > 1 ? (unsigned long)in[1] << 8 : 0) |
                                (n > 2 ? in[2] : 0);
    fputc(kDigits[group >> 18 & 63], out);
    fputc(kDigits[group >> 12 & 63], out);
    fputc(n > 1 ? kDigits[group >> 6 & 63] : '=', out);
    fputc(n > 2 ? kDigits[group & 63] : '=', out);
  }
  fclose(file);
  return 0;
}

/* The output folder is replaced as a whole. Every file of a run is
 * written into the sibling folder FOLDER.incomplete; when every stage has
 * succeeded, the previous output is renamed to FOLDER.previous, the new
 * one to FOLDER, and FOLDER.previous is removed. A failed run removes its
 * staging folder and leaves FOLDER as it was. A run cut short between the
 * two renames leaves FOLDER.previous without FOLDER, which the next run
 * renames back first; one cut short after them leaves both, and the next
 * run removes FOLDER.previous. So FOLDER always holds one complete run (or
 * nothing, when none has completed), never a mixture. */

/* Marks a folder as one this program wrote, and so may replace. */
static const char kMarker[] = ".zor_math_demo";

static int exists(const char *path) {
  struct stat info;
  return lstat(path, &info) == 0;
}

static int remove_entry(const char *path, const struct stat *info, int type,
                        struct FTW *walk) {
  (void)info;
  (void)type;
  (void)walk;
  return remove(path);
}

/* Removes a folder and everything in it (symbolic links are removed, not
 * followed). */
static int remove_tree(const char *path) {
  if (!exists(path)) return 0;
  if (nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    fail("%s: cannot remove: %s", path, strerror(errno));
    return -1;
  }
  return 0;
}

static int has_suffix(const char *name, const char *suffix) {
  const size_t n = strlen(name), k = strlen(suffix);
  return n >= k && strcmp(name + n - k, suffix) == 0;
}

/* Whether `path` is a folder this program may replace as a whole: empty,
 * marked as its output, or holding only the kinds of file it writes (an
 * output of an earlier version, which had no mark). Anything else is the
 * user's, and is never moved or removed. */
static int replaceable(const char *path) {
  DIR *folder = opendir(path);
  struct dirent *entry;
  int marked = 0, foreign = 0;
  if (folder == NULL) return 0;
  while ((entry = readdir(folder)) != NULL) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (strcmp(name, kMarker) == 0) {
      marked = 1;
    } else if (strcmp(name, ".incomplete") != 0 && !has_suffix(name, ".png") &&
               !has_suffix(name, ".svg") && !has_suffix(name, ".tif") &&
               !has_suffix(name, ".xml") && !has_suffix(name, ".qml") &&
               !has_suffix(name, ".html")) {
      foreign = 1;
    }
  }
  closedir(folder);
  return marked || !foreign;
}

/* Puts back what a run cut short left behind. */
static int recover(void) {
  if (exists(previous_folder)) {
    if (!replaceable(previous_folder)) {
      fail(
          "%s: in the way of the output and not this program's; move it "
          "away",
          previous_folder);
      return -1;
    }
    if (!exists(output_folder)) {
      if (rename(previous_folder, output_folder) != 0) {
        fail("%s: cannot rename back to %s: %s", previous_folder, output_folder,
             strerror(errno));
        return -1;
      }
    } else if (remove_tree(previous_folder) != 0) {
      return -1;
    }
  }
  if (exists(staging_folder)) {
    if (!replaceable(staging_folder)) {
      fail(
          "%s: in the way of the output and not this program's; move it "
          "away",
          staging_folder);
      return -1;
    }
    if (remove_tree(staging_folder) != 0) return -1;
  }
  return 0;
}

int output_open(const char *folder) {
  char marker[kPathSize];
  size_t length = strlen(folder);
  struct stat info;
  FILE *file;
  /* Without trailing slashes, so that the siblings' names can be formed. */
  while (length > 1 && folder[length - 1] == '/') --length;
  if (length >= sizeof output_folder) {
    fail("%s: output folder name too long", folder);
    return -1;
  }
  memcpy(output_folder, folder, length);
  output_folder[length] = '\0';
  {
    const char *base = strrchr(output_folder, '/');
    base = base != NULL ? base + 1 : output_folder;
    if (base[0] == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
      fail("%s: give the output folder by a name of its own", folder);
      return -1;
    }
  }
  snprintf(staging_folder, sizeof staging_folder, "%s.incomplete",
           output_folder);
  snprintf(previous_folder, sizeof previous_folder, "%s.previous",
           output_folder);
  if (recover() != 0) return -1;
  if (lstat(output_folder, &info) == 0 &&
      (!S_ISDIR(info.st_mode) || !replaceable(output_folder))) {
    fail(
        "%s: %s; give a new folder, an empty one or an earlier output of "
        "this program",
        output_folder,
        S_ISDIR(info.st_mode) ? "holds files this program did not write"
                              : "exists and is not a folder");
    return -1;
  }
  if (mkdir(staging_folder, 0777) != 0) {
    fail("%s: cannot create the folder: %s", staging_folder, strerror(errno));
    return -1;
  }
  snprintf(marker, sizeof marker, "%s/%s", staging_folder, kMarker);
  file = fopen(marker, "w");
  if (file == NULL || fputs("output of zor_math_demo\n", file) < 0 ||
      fclose(file) != 0) {
    fail("%s: cannot write", marker);
    remove_tree(staging_folder);
    return -1;
  }
  return 0;
}

const char *output_path(const char *name) {
  static char path[4][kPathSize];
  static int next;
  char *out = path[next++ % 4];
  snprintf(out, kPathSize, "%s/%s", staging_folder, name);
  return out;
}

static int write_report(void) {
  static const char kHead[] =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>zor_math demonstration</title>\n<style>\n"
      "body { font-family: sans-serif; max-width: 72em; margin: 1em auto;"
      " padding: 0 1em; line-height: 1.4; }\n"
      "pre { background: #f4f4f4; padding: 0.5em; overflow-x: auto; }\n"
      "figure { display: inline-block; vertical-align: top; margin: 0.5em;"
      " width: 530px; }\n"
      "figure img { image-rendering: pixelated; border: 1px solid #ccc;"
      " width: 100%; }\n"
      "figure.map { width: 349px; }\n"
      ".swatch { display: inline-block; width: 0.9em; height: 0.9em;"
      " margin: 0 0.2em 0 0.8em; vertical-align: middle; }\n"
      "summary { cursor: pointer; margin: 0.5em 0; }\n"
      "figcaption { font-size: 0.9em; }\n"
      "table.summary { border-collapse: collapse; margin: 0.5em 0; }\n"
      "table.summary th, table.summary td { padding: 0.15em 0.5em;"
      " border-bottom: 1px solid #ddd; }\n"
      "table.summary td { text-align: right; }\n"

      "</style>\n</head>\n<body>\n";
  FILE *file;
  end_preformatted();
  file = fopen(output_path("report.html"), "w");
  if (file == NULL) {
    fail("%s: cannot write: %s", output_path("report.html"), strerror(errno));
    return -1;
  }
  fputs(kHead, file);
  if (report.data != NULL) {
    fwrite(report.data, 1, summary_at, file);
    if (summary_html.data != NULL) fputs(summary_html.data, file);
    fputs(report.data + summary_at, file);
  }
  fputs("</body>\n</html>\n", file);
  if (fclose(file) != 0) {
    fail("%s: cannot write", output_path("report.html"));
    return -1;
  }
  return 0;
}

int output_commit(void) {
  const int had_output = exists(output_folder);
  if (write_report() != 0) return -1;
  if (had_output && rename(output_folder, previous_folder) != 0) {
    fail("%s: cannot rename to %s: %s", output_folder, previous_folder,
         strerror(errno));
    return -1;
  }
  if (rename(staging_folder, output_folder) != 0) {
    fail("%s: cannot rename to %s: %s", staging_folder, output_folder,
         strerror(errno));
    if (had_output && rename(previous_folder, output_folder) != 0) {
      fail("%s: cannot rename back to %s: %s (the next run will)",
           previous_folder, output_folder, strerror(errno));
    }
    return -1;
  }
  text_free(&report);
  text_free(&summary_html);
  /* The new output is in place: a failure to remove the old one is only
   * worth a word (the next run removes it). */
  if (had_output) remove_tree(previous_folder);
  return 0;
}

void output_discard(void) {
  remove_tree(staging_folder);
  text_free(&report);
  text_free(&pending_maps);
  text_free(&summary_html);
}
