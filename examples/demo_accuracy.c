/* The accuracy summary: one row per class map, scored on the test regions,
 * printed at the end of the run and shown at the top of the report. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "demo.h"

/* Keeps the confusion matrices of up to eight class maps in a static array and turns them into one
   table of accuracy figures. accuracy_record stores a matrix as a map is scored;
   report_accuracy_summary later runs each stored matrix through accuracy_compute and writes the
   figures both to standard output and to the report. The records hold counts, not derived figures,
   so the class count and names passed to the summary must be those the maps were scored with.
   Recording has to come first: with no record the summary writes nothing. */
enum { kMaxMaps = 8 };

struct map_record {
  char title[64];
  /* With n classes in use the unclassified count sits in column n, not in the last column of the
     array: for n = 4 that is column 4, and columns 5 to 8 go unread. */
  long confusion[DEMO_MAX_CLASSES][DEMO_MAX_CLASSES + 1];
  double unclassified_scene; /* share of all the scene's pixels */
};

static struct map_record records[kMaxMaps];
static int record_count;

void accuracy_record(const char *title,
                     const long confusion[][DEMO_MAX_CLASSES + 1],
                     double unclassified_scene) {
  struct map_record *record;
  /* Once eight maps are held, a further one is dropped without a message, so a run with more maps
     needs a larger kMaxMaps. */
  if (record_count == kMaxMaps) return;
  record = &records[record_count++];
  snprintf(record->title, sizeof record->title, "%s", title);
  /* The size is that of the whole member array, so the caller must pass a matrix with all
     DEMO_MAX_CLASSES rows, even when fewer classes are in use. */
  memcpy(record->confusion, confusion, sizeof record->confusion);
  record->unclassified_scene = unclassified_scene;
}

/* For n = 2 and the rows {8, 1, 1} and {2, 6, 2}, 20 pixels are tested, 14 are correct and 3
   unclassified. The row totals are 10 and 10, the column totals 10 and 7, so chance is 170 and the
   chance disagreement 20 - 170 / 20 = 11.5. Overall is 0.7 and kappa 1 - 6 / 11.5, about 0.478. */
void accuracy_compute(const long confusion[][DEMO_MAX_CLASSES + 1], int n,
                      struct accuracy *accuracy) {
  long long chance = 0; /* sum over the classes of row total x column total */
  int t, a;
  memset(accuracy, 0, sizeof *accuracy);
  for (t = 0; t < n; ++t) {
    long row = 0, column = 0;
    /* The row runs to column n inclusive, so unclassified pixels lower the producer's accuracy;
       the column total below covers only the n reference rows. */
    for (a = 0; a <= n; ++a) row += confusion[t][a];
    for (a = 0; a < n; ++a) column += confusion[a][t];
    accuracy->tested += row;
    accuracy->correct += confusion[t][t];
    accuracy->unclassified += confusion[t][n];
    /* Widened before the multiplication, because long has 32 bits on some platforms and the
       product of two pixel counts could overflow it. */
    chance += (long long)row * column;
    accuracy->producer[t] = row > 0 ? (double)confusion[t][t] / row : NAN;
    accuracy->user[t] = column > 0 ? (double)confusion[t][t] / column : NAN;
  }
  if (accuracy->tested == 0) {
    accuracy->overall = accuracy->kappa = NAN;
    return;
  }
  {
    /* Cohen's kappa, 1 - observed disagreement / chance disagreement,
     * both as counts of the test pixels: N - correct, and N - the sum of
     * row total x column total / N. An unclassified pixel is one more
     * disagreement; its column meets no reference row (no test pixel is
     * "unclassified"), so it adds nothing to the chance agreement. */
    const double n_tested = (double)accuracy->tested;
    const double chance_disagreement = n_tested - (double)chance / n_tested;
    accuracy->overall = accuracy->correct / n_tested;
    /* The chance disagreement is 0 when all test pixels belong to one class and are all mapped to
       it; kappa would then be 0 / 0. */
    accuracy->kappa =
        chance_disagreement > 0.0
            ? 1.0 - (double)(accuracy->tested - accuracy->correct) /
                        chance_disagreement
            : NAN;
  }
}

/* A share as a percentage with one decimal, or "n/a" when undefined. */
static const char *percent(double share) {
  /* Four buffers used in turn let one printf call take up to four results; a fifth call overwrites
     the first. The table's rows need three at once. */
  static char buffers[4][16];
  static int next;
  char *out = buffers[next++ % 4];
  if (isnan(share))
    snprintf(out, sizeof buffers[0], "n/a");
  else
    snprintf(out, sizeof buffers[0], "%.1f", 100.0 * share);
  return out;
}

static const char *kappa_text(double kappa) {
  /* A single buffer suffices as long as no call formats two kappas at once. */
  static char buffer[16];
  if (isnan(kappa))
    snprintf(buffer, sizeof buffer, "n/a");
  else
    snprintf(buffer, sizeof buffer, "%.3f", kappa);
  return buffer;
}

void report_accuracy_summary(const struct classes *classes) {
  const int n = classes->count;
  struct accuracy accuracy;
  int r, c;
  if (record_count == 0) return;
  /* The headings need the number of test pixels before any row is written, so the first map is
     computed here and again in the loop below. */
  accuracy_compute((const long(*)[DEMO_MAX_CLASSES + 1]) records[0].confusion,
                   n, &accuracy);

  printf(
      "\nAccuracy on the %ld test pixels (percent; kappa counts an "
      "unclassified pixel as a wrong answer):\n",
      accuracy.tested);
  /* The 13 characters span the two 6-character columns below and the space between them; likewise
     an 11-character class name spans its two 5-character columns. */
  printf("  %-20s %7s %6s %13s", "", "", "", "unclassified");
  for (c = 0; c < n; ++c) printf("  %11.11s", classes->name[c]);
  printf("\n  %-20s %7s %6s %6s %6s", "class map", "overall", "kappa", "test",
         "scene");
  for (c = 0; c < n; ++c) printf("  %5s %5s", "prod.", "user");
  printf("\n");

  report_summary("<h2>Accuracy summary</h2>");
  report_summary(
      "<p>Every class map scored on the %ld pixels of the test regions "
      "(percent). <i>Overall</i>: the share of test pixels given their "
      "class. <i>Kappa</i>: Cohen's kappa of the reference and map labels, "
      "with a test pixel left unclassified counted as a wrong answer (it "
      "lowers the observed agreement and adds nothing to the chance "
      "agreement: <code>sklearn.metrics.cohen_kappa_score</code> of the "
      "two label lists with &#8722;1 for unclassified). <i>Unclassified</i>: "
      "the share of the test pixels, and of the whole scene, that the rule "
      "rejects. Per class, <i>producer's</i> accuracy: the share of the "
      "class's test pixels mapped as that class (unclassified ones "
      "count against it); <i>user's</i>: the share of the test pixels "
      "mapped as the class that belong to it. Confusion matrices are in "
      "the Classification section.</p>",
      accuracy.tested);
  report_summary("<table class=\"summary\">");
  report_summary(
      "<tr><th rowspan=\"2\">class map</th>"
      "<th rowspan=\"2\">overall</th><th rowspan=\"2\">kappa</th>"
      "<th colspan=\"2\">unclassified</th>");
  for (c = 0; c < n; ++c)
    report_summary("<th colspan=\"2\">%s</th>", html_escape(classes->name[c]));
  report_summary("</tr>\n<tr><th>test</th><th>scene</th>");
  for (c = 0; c < n; ++c) report_summary("<th>producer's</th><th>user's</th>");
  report_summary("</tr>");

  for (r = 0; r < record_count; ++r) {
    const struct map_record *record = &records[r];
    accuracy_compute((const long(*)[DEMO_MAX_CLASSES + 1]) record->confusion, n,
                     &accuracy);
    /* With no test pixels the unclassified share is 0.0 / 0.0 in floating point, a NaN that
       percent prints as "n/a". */
    printf("  %-20s %7s %6s %6s %6s", record->title, percent(accuracy.overall),
           kappa_text(accuracy.kappa),
           percent((double)accuracy.unclassified / (double)accuracy.tested),
           percent(record->unclassified_scene));
    report_summary(
        "<tr><th>%s</th><td>%s</td><td>%s</td><td>%s</td>"
        "<td>%s</td>",
        html_escape(record->title), percent(accuracy.overall),
        kappa_text(accuracy.kappa),
        percent((double)accuracy.unclassified / (double)accuracy.tested),
        percent(record->unclassified_scene));
    for (c = 0; c < n; ++c) {
      printf("  %5s %5s", percent(accuracy.producer[c]),
             percent(accuracy.user[c]));
      report_summary("<td>%s</td><td>%s</td>", percent(accuracy.producer[c]),
                     percent(accuracy.user[c]));
    }
    printf("\n");
    report_summary("</tr>");
  }
  report_summary("</table>");
}
