"""A package whose modules star-import one another in layers: its face
star-imports both modules of the first layer, and each module both modules
of the layer below, so `layers` layers hold 2 * layers modules reached along
2 ** layers paths. Both Python name readers read its face; the test of them
and the benchmark share it."""
import importlib.util
import logging
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SITE = "/usr/lib/python3/dist-packages"
PACKAGE = "quendlayers"
SIDES = "ab"


def module_name(layer, side):
    return f"m{layer}{side}"


def own_name(layer, side):
    """The one name the module binds itself."""
    return f"name{layer}{side}"


def own_names(layers):
    """The names the package's modules bind themselves, each offered by the
    face."""
    return [own_name(layer, side) for layer in range(layers) for side in SIDES]


def layer_modules(layer):
    return [module_name(layer, side) for side in SIDES]


def module_names(layers):
    return [module for layer in range(layers) for module in layer_modules(layer)]


def star_imports(modules):
    return "".join(f"from .{module} import *\n" for module in modules)


def layered_files(layers, loop):
    """The package's files: relative path -> text. With `loop`, the two
    modules of the last layer star-import each other."""
    files = {"__init__.py": star_imports(layer_modules(0))}
    for layer in range(layers):
        for side, other in zip(SIDES, reversed(SIDES)):
            if layer + 1 < layers:
                below = layer_modules(layer + 1)
            else:
                below = [module_name(layer, other)] if loop else []
            files[f"{module_name(layer, side)}.py"] = star_imports(below) + f"{own_name(layer, side)} = 1\n"
    return files


def lay_out_layers(tree, layers, loop=False):
    """Writes the package into the site folder under `tree`; returns its
    folder."""
    package = Path(tree) / SITE.lstrip("/") / PACKAGE
    package.mkdir(parents=True)
    for name, text in layered_files(layers, loop).items():
        (package / name).write_text(text)
    return package


def release_driver():
    spec = importlib.util.spec_from_file_location("python_release", ROOT / "driver" / "python_release.py")
    driver = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(driver)
    return driver


def collector():
    from Sulvane import groundwork

    return groundwork.BaseCollect(None, logging.getLogger(PACKAGE))


def read_here(package):
    """What this system's reader says the face offers."""
    return collector().get_pyfile_attributes(str(package / "__init__.py"))


def read_release(tree, driver):
    """What the release's reader says the face still offers, the package's
    files standing in `tree` as the release's."""
    files = sorted(path.name for path in (Path(tree) / SITE.lstrip("/") / PACKAGE).iterdir())
    in_trees = {f"{SITE}/{PACKAGE}/{name}": (str(tree), f"{SITE}/{PACKAGE}/{name}") for name in files}
    modules = driver.ReleaseModules(collector(), in_trees, driver.release_suffixes(None, None))
    modules.module_path = [SITE]
    return modules.offered(f"{SITE}/{PACKAGE}/__init__.py")
