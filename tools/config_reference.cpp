// Prints the README's configuration reference (a Markdown table) from the
// library's key table. scripts/update_readme_config.sh puts it into README.md.
#include <cstdio>

#include "config_reference.h"

int main() {
    std::vector<configref::KeyRow> rows = configref::keyTable();
    std::vector<std::string> problems = configref::problems(rows);
    for (const std::string &p : problems) fprintf(stderr, "config_reference: %s\n", p.c_str());
    if (rows.size() <= 1) fprintf(stderr, "config_reference: the key table is empty\n");
    if (!problems.empty() || rows.size() <= 1) return 1;
    fputs(configref::markdown(rows).c_str(), stdout);
    return 0;
}
