"""Sphinx configuration of the zor_math documentation.

Built by ``./dev docs`` (docs/build), with the compiled package on
PYTHONPATH. The C reference comes from include/zor_math.h through Doxygen
(run here, into the build folder) and Breathe; the Python reference from
the package's docstrings, one page for each name in ``zor_math.__all__``.
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from sphinx_gallery.sorting import FileNameSortKey

import zor_math

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent


project = "zor_math"
author = "the zor_math developers"
copyright = "the zor_math developers, MIT licence"
# The package's version is the C header's (ZOR_MATH_VERSION_*).
release = version = zor_math.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "myst_parser",
    "breathe",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
templates_path = ["_templates"]
root_doc = "index"
# Unmarked literal blocks (the header's comments among them) are plain text.
highlight_language = "none"

html_theme = "sphinx_rtd_theme"
html_title = f"zor_math {release}"

# The Python reference: the module page lists __all__ (the templates in
# _templates/autosummary), and one page is generated for each name.
autosummary_generate = True
autosummary_ignore_module_all = False
autodoc_default_options = {"members": True, "inherited-members": False}
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# The Markdown pages include the READMEs; their headings get anchors.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# The gallery runs every example on the bundled scene at build time.
sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": FileNameSortKey,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "min_reported_time": 3600,
    # docs/build sets it to False for the link check, which needs the
    # gallery's pages but not its pictures.
    "plot_gallery": os.environ.get("ZOR_DOCS_RUN_GALLERY", "True"),
}

breathe_projects = {}
breathe_default_project = "zor_math"
breathe_domain_by_extension = {"h": "c"}
breathe_show_define_initializer = True
breathe_show_include = False

# The C reference: Doxygen reads the header through header_filter.py, which
# turns its comments into documentation comments.
DOXYFILE = """
PROJECT_NAME = zor_math
INPUT = {header}
INPUT_FILTER = "{python} {filter}"
FILTER_SOURCE_FILES = NO
OUTPUT_DIRECTORY = {output}
GENERATE_XML = YES
GENERATE_HTML = NO
GENERATE_LATEX = NO
OPTIMIZE_OUTPUT_FOR_C = YES
EXTRACT_ALL = YES
ENABLE_PREPROCESSING = YES
MACRO_EXPANSION = YES
EXPAND_ONLY_PREDEF = YES
PREDEFINED = "ZOR_MATH_API(type)=type"
EXCLUDE_SYMBOLS = ZOR_MATH_H ZOR_MATH_LINKAGE_ ZOR_MATH_API
MARKDOWN_SUPPORT = NO
AUTOLINK_SUPPORT = NO
QUIET = YES
WARN_IF_UNDOCUMENTED = NO
WARN_AS_ERROR = FAIL_ON_WARNINGS
"""


def export_names():
    """The 36 entry points, from the DLL's export table."""
    table = (ROOT / "frame" / "zor_math.def").read_text()
    return set(re.findall(r"^\s+(\w+)\s+@\d+", table, re.M))


def run_doxygen(app):
    output = Path(app.outdir).parent / "doxygen"
    output.mkdir(parents=True, exist_ok=True)
    doxyfile = DOXYFILE.format(
        header=ROOT / "include" / "zor_math.h",
        python=sys.executable,
        filter=DOCS / "header_filter.py",
        output=output,
    )
    subprocess.run(["doxygen", "-"], input=doxyfile, text=True, check=True)
    xml = output / "xml"
    documented = {
        node.findtext("name")
        for node in ElementTree.parse(xml / "zor__math_8h.xml").iter("memberdef")
        if node.get("kind") == "function"
    }
    if documented != export_names():
        raise RuntimeError(
            "the C reference and the export table differ: " f"{sorted(documented ^ export_names())}"
        )
    app.config.breathe_projects = {"zor_math": str(xml)}


# The docstrings are written for help() as much as for this site: |x| there
# is an absolute value, not a reStructuredText substitution.
ABSOLUTE = re.compile(r"(?<![\\`|])\|([^|`\n]+)\|(?![`|_])")


def plain_bars(app, what, name, obj, options, lines):
    lines[:] = [ABSOLUTE.sub(r"\\|\1\\|", line) for line in lines]


def setup(app):
    app.connect("builder-inited", run_doxygen)
    app.connect("autodoc-process-docstring", plain_bars)
