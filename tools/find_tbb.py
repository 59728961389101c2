"""Print the directory of TBBConfig.cmake installed by the tbb-devel wheel."""
import sys
from importlib import metadata

try:
    dist = metadata.distribution("tbb-devel")
except metadata.PackageNotFoundError:
    sys.exit(1)
for f in dist.files or ():
    if f.name == "TBBConfig.cmake":
        print(dist.locate_file(f).resolve().parent)
        sys.exit(0)
sys.exit(1)
