"""Writes a C++ source that holds files as byte arrays.

  embed_files.py OUTPUT NAME=PATH...

Each NAME becomes `extern const unsigned char NAME[]` with `extern const unsigned int NAME_size`.
"""
import sys

out = [
    "// Generated at build time from the font packages; do not edit.\n",
]
for item in sys.argv[2:]:
    name, path = item.split("=", 1)
    data = open(path, "rb").read()
    out.append("extern const unsigned char %s[];\nextern const unsigned int %s_size;\n" % (name, name))
    out.append("alignas(4) const unsigned char %s[] = {\n" % name)
    for i in range(0, len(data), 24):
        out.append(",".join(str(b) for b in data[i:i + 24]) + ",\n")
    out.append("};\nconst unsigned int %s_size = %d;\n" % (name, len(data)))
text = "".join(out)
try:
    if open(sys.argv[1]).read() == text:
        sys.exit(0)
except OSError:
    pass
open(sys.argv[1], "w").write(text)
