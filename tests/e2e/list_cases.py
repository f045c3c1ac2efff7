"""Prints the test case classes of an end-to-end test file, one a line, for
CMake to give each class a ctest entry of its own (so that `ctest -j` spreads
them). The file is read, not imported: listing needs no tag reader. A class
is listed when it derives, within the file or through common.py, from
unittest.TestCase and has test methods of its own or from a base in the file.

Usage: list_cases.py tests/e2e/test_write_pass.py"""
import ast
import sys

# Test case bases that live outside the test files.
OUTSIDE = {"TestCase", "unittest.TestCase", "TempDirTest", "common.TempDirTest"}


def base_name(node):
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        return base_name(node.value) + "." + node.attr
    return ""


def cases(source):
    classes = {node.name: node for node in ast.parse(source).body
               if isinstance(node, ast.ClassDef)}

    def is_case(name, seen=()):
        if name in OUTSIDE:
            return True
        node = classes.get(name)
        if node is None or name in seen:
            return False
        return any(is_case(base_name(b), seen + (name,)) for b in node.bases)

    def has_tests(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return False
        own = any(isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
                  and item.name.startswith("test") for item in node.body)
        return own or any(has_tests(base_name(b), seen + (name,)) for b in node.bases)

    return [name for name in classes if is_case(name) and has_tests(name)]


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        print("\n".join(cases(f.read())))
