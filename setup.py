"""The build of the Python package for pip: CMake builds the module
coilfit._core alone (the target coilfit_python, no tests, no tool), and
setuptools packs it with the pure-Python files of python/coilfit/.

COILFIT_BUILD_DIR=DIR builds the module in that CMake build tree instead,
as it is configured (it must build the Python package): the test command
installs from its own build so, without compiling everything a second time."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent
# setuptools' own files stay out of the source tree and of CMake's build/.
BUILD_BASE = "build-pip"


def version():
    text = (SOURCE / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(coilfit VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """Configures the project for the module only and builds it for the interpreter running pip."""

    def build_extension(self, ext):
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        if os.environ.get("COILFIT_BUILD_DIR"):
            build = pathlib.Path(os.environ["COILFIT_BUILD_DIR"]).resolve()
        else:
            build = pathlib.Path(self.build_temp).resolve() / "cmake"
            self.configure(build)
        subprocess.run(["cmake", "--build", str(build), "--target", "coilfit_python", "-j", jobs], check=True)
        name = pathlib.Path(self.get_ext_filename(ext.name)).name
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        built = build / "python" / "coilfit" / name
        if not built.is_file():
            sys.exit(f"{built}: not built; is {build} configured for {sys.executable}?")
        shutil.copy2(built, target)

    @staticmethod
    def configure(build):
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DCOILFIT_BUILD_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}",
            "-DCOILFIT_BUILD_TESTS=OFF", "-DCOILFIT_BUILD_BENCHMARKS=OFF", "-DCOILFIT_BUILD_CLI=OFF",
            "-DCOILFIT_BUILD_EXAMPLES=OFF", "-DCOILFIT_BUILD_MAN_PAGE=OFF", "-DCOILFIT_TEST_INSTALL=OFF",
        ]
        subprocess.run(configure, check=True)


setup(
    version=version(),
    packages=["coilfit"],
    package_dir={"": "python"},
    package_data={"coilfit": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("coilfit._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
