"""``python -m zor_math``: the zor-math command line."""

import sys

from ._cli import main

sys.exit(main())
