/*
 * Defines each table of the storage contract as a support::Table, built from its name and column
 * lines, with some given extra arguments (8, a Layout, a constraint or an INSERT text) by
 * constructor or chained call. It also builds the two lists the contract test walks. The tables
 * are namespace-scope constants. every_table hands out their addresses through a vector built on
 * its first call. every_query builds a fresh vector of query texts on each call, formatting the
 * one query made per table for both EXEINFO and SOINFO.
 */
#include "common/tables.hpp"

#include "support/sql.hpp"

namespace tables {

using Layout = support::Table::Layout;

// The column lines keep their uneven spacing as written; the header says the CREATE text comes
// from them, so editing a line changes the stored layout text, not just its looks.
const support::Table kDebInfo("DEBINFO", {"deb_name   TEXT    NOT NULL", "name        TEXT    NOT NULL",
                                          "version   TEXT    NOT NULL", "arch  TEXT    NOT NULL",
                                          "file_list TEXT     NOT NULL"});

// NEWOSINFO spells the package column debname where DEBINFO spells it deb_name, so every query
// must use each table's own spelling; kSelectTargetLinks reads debname, file and ldd here.
const support::Table kNewOsInfo("NEWOSINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                              "ldd     TEXT    NOT NULL", "soname TEXT    NOT NULL",
                                              "provide  TEXT    NOT NULL"});
const support::Table kNewOsSymInfo("NEWOSSYMINFO", {"path   TEXT    NOT NULL", "elf   TEXT    NOT NULL",
                                                    "soname TEXT    NOT NULL", "provide  TEXT    NOT NULL"});
const support::Table kNewOsRequireInfo("NEWOSREQUIREINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                                            "require  TEXT    NOT NULL"});
// version and relation carry no NOT NULL, so a dependency row may store NULL in either, and
// kSelectTargetDepends hands those NULLs on as they are.
const support::Table kNewOsDependInfo("NEWOSDEPENDINFO", {"deb_name TEXT NOT NULL", "depend_name TEXT NOT NULL",
                                                          "version TEXT", "relation TEXT"});
const support::Table kNewOsDownloadInfo("NEWOSDOWNLOADINFO", {"debname TEXT NOT NULL", "depend TEXT NOT NULL",
                                                              "depend_state INTEGER NOT NULL",
                                                              "download_state INTEGER NOT NULL"});

// Only soname may be NULL in OLDLIBINFO and NEWLIBINFO; file and provide are required in both.
const support::Table kOldLibInfo("OLDLIBINFO", {"soname TEXT ", "file   TEXT    NOT NULL", "provide  TEXT    NOT NULL"});
const support::Table kNewLibInfo("NEWLIBINFO", {"soname TEXT", "file   TEXT    NOT NULL", "provide  TEXT    NOT NULL"});

// Of ELFINFO's eleven columns only notfound may be NULL. The header's queries tell rows apart by
// the type values 'exe' and 'so', and read the large ldd_sys_provide text one row at a time by
// rowid.
const support::Table kElfInfo("ELFINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                          "require  TEXT    NOT NULL", "provide TEXT    NOT NULL",
                                          "ldd  TEXT    NOT NULL", "ldd_sys  TEXT   NOT NULL",
                                          "ldd_sys_provide  TEXT  NOT NULL", "ldd_sys_full_provide TEXT NOT NULL",
                                          "self_include TEXT    NOT NULL", "type TEXT NOT NULL", "notfound TEXT"});
// EXEINFO and SOINFO have the same four columns, which is what lets select_linked_library_symbols
// build one query text for either table.
const support::Table kExeInfo("EXEINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                          "ldd     TEXT    NOT NULL", "provide  TEXT    NOT NULL"});
const support::Table kSoInfo("SOINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                        "ldd     TEXT    NOT NULL", "provide  TEXT    NOT NULL"});
const support::Table kSymInfo("SYMINFO", {"path   TEXT    NOT NULL", "elf   TEXT    NOT NULL",
                                          "provide  TEXT    NOT NULL"});
const support::Table kDlopenInfo("DLOPENINFO", {"debname   TEXT    NOT NULL", "elf   TEXT    NOT NULL",
                                                "dlopen  TEXT    NOT NULL"});
const support::Table kSkippedVirtualAppInfo("SKIPPEDVIRTUALAPPINFO",
                                            {"debname   TEXT    NOT NULL", "app_type  TEXT    NOT NULL"});

// The subquery groups SYMINFO by path, so each library contributes one row; in SQLite a bare rowid
// in such a grouped query comes from one of the group's rows. The LEFT JOIN keeps link rows whose
// ldd has no SYMINFO row, giving them a NULL rowid. The CASE has no ELSE, so an empty provide
// comes out NULL. A row with provide '' and an ldd recorded twice in SYMINFO thus yields (debname,
// file, ldd, NULL, one of those two rowids).
std::string select_linked_library_symbols(const support::Table &table) {
    return "SELECT link.debname,link.file,link.ldd,CASE WHEN link.provide != '' THEN link.provide END,recorded.rowid "
           "FROM " +
           table.name() +
           " AS link LEFT JOIN (SELECT rowid, path FROM SYMINFO GROUP BY path) AS recorded ON recorded.path = link.ldd";
}

const support::Table kQtInfo("QTINFO", {"deb     TEXT      NOT NULL", "debname   TEXT    NOT NULL",
                                        "file   TEXT     NOT NULL", "lack_file   TEXT    NOT NULL",
                                        "info  TEXT    NOT NULL", "type    TEXT    NOT NULL"});

const support::Table kPythonImportInfo("PYTHONIMPORTINFO",
                                       {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                        "pyimport     TEXT    NOT NULL", "ast         TEXT    NOT NULL"},
                                       8);
const support::Table kPythonAttrInfo("PYTHONATTRINFO", {"file   TEXT    NOT NULL", "attr     TEXT    NOT NULL"}, 8,
                                     Layout::Bare);

const support::Table kJarInfo("JARINFO",
                              {"debname TEXT  NOT NULL", "jarfile   TEXT    NOT NULL", "version     TEXT    NOT NULL"}, 8,
                              Layout::Bare);

const support::Table kServiceInfo("SERVICEINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                                  "md5  TEXT    NOT NULL"});
const support::Table kShellInfo("SHELLINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL"});
const support::Table kDesktopInfo("DESKTOPINFO", {"debname   TEXT    NOT NULL", "desktop   TEXT    NOT NULL",
                                                  "desktop_md5   TEXT    NOT NULL", "exec   TEXT    NOT NULL",
                                                  "exec_md5   TEXT    NOT NULL", "icon   TEXT    NOT NULL"});
const support::Table kHighPermissionInfo("HPERMISSIONINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL"});
const support::Table kConfInfo("CONFINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                            "check_sum  TEXT    NOT NULL", "mod  TEXT    NOT NULL",
                                            "info  TEXT    NOT NULL"});
const support::Table kDbusListInfo("DBUSLISTINFO", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                                    "dbus   TEXT    NOT NULL", "flag   TEXT    NOT NULL"});
const support::Table kSystemdStrongDependInfo("SYSTEMDSTRONGDEPENDINFO",
                                              {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                               "systemd   TEXT    NOT NULL"});
// The group name column is group1 because GROUP is an SQL keyword; kSelectPermissionBits reads it
// under that name, with the nine permission flags stored as INTEGER.
const support::Table kPermissionBits("XRW_B", {"debname   TEXT    NOT NULL", "file   TEXT    NOT NULL",
                                               "owner   TEXT    NOT NULL", "group1   TEXT    NOT NULL",
                                               "owner_r  INTEGER NOT NULL", "owner_w  INTEGER NOT NULL",
                                               "owner_x  INTEGER NOT NULL", "group_r  INTEGER NOT NULL",
                                               "group_w  INTEGER NOT NULL", "group_x  INTEGER NOT NULL",
                                               "others_r INTEGER NOT NULL", "others_w INTEGER NOT NULL",
                                               "others_x INTEGER NOT NULL"});

// The Table is built as a temporary, given its INSERT text by with_insert, and the result
// initialises the constant; the INSERT names field and value in the order of the column lines.
const support::Table kSysInfo =
    support::Table("SYSINFO", {"field   TEXT    NOT NULL", "value   TEXT    NOT NULL"})
        .with_insert("insert into SYSINFO (field, value) values (?, ?)");
const support::Table kDbusInfo("DBUSINFO", {"dbusname    TEXT    NOT NULL", "filepath    TEXT    NOT NULL",
                                            "information TEXT    NOT NULL"});
const support::Table kConfigInfo("CONFIGINFO", {"config   TEXT    NOT NULL"}, 8);

// The primary key over all three columns and INSERT OR IGNORE together mean a (deb_name, lib_name,
// symbol) triple already stored is skipped rather than failing the insert. The newlines and
// indentation in the INSERT text are only whitespace to SQL.
const support::Table kSymbols =
    support::Table("symbols", {"deb_name TEXT", "lib_name TEXT", "symbol TEXT"}, 8, Layout::Block)
        .with_constraint("PRIMARY KEY (deb_name, lib_name,symbol)")
        .with_insert("\n"
                     "                        INSERT OR IGNORE INTO symbols (deb_name, lib_name,  symbol) \n"
                     "                        VALUES (?, ?, ?)\n"
                     "                        ");
// The key covers only lib_name, version1 and version2, so the table holds at most one row per
// library and version pair, whatever its symbol or type.
const support::Table kSymbolsDifferences =
    support::Table("symbols_differences",
                   {"lib_name TEXT", "version1 TEXT", "version2 TEXT", "symbol TEXT", "type TEXT"}, 8, Layout::Block)
        .with_constraint("PRIMARY KEY (lib_name, version1, version2)");

// The table name test1 and these five columns are what kSelectRemovedLibraries,
// kSelectSymbolSource, kSelectSymbolBase and kSelectSymbolVersion read from the database made
// outside the system.
const support::Table kSymbolDatabase("test1", {"source TEXT", "elf TEXT", "version TEXT", "symbol TEXT", "base TEXT"});

// The function-local static is built once, on the first call, and C++ makes that first build
// happen once even across threads. It stores only addresses, which are fixed for namespace-scope
// constants. It holds all 32 tables in the header's order; a table added to the header and not
// here is never created by the contract test.
const std::vector<const support::Table *> &every_table() {
    static const std::vector<const support::Table *> all = {
        &kDebInfo,          &kNewOsInfo,          &kNewOsSymInfo,  &kNewOsRequireInfo,      &kNewOsDependInfo,
        &kNewOsDownloadInfo, &kOldLibInfo,        &kNewLibInfo,    &kElfInfo,               &kExeInfo,
        &kSoInfo,           &kSymInfo,            &kDlopenInfo,    &kSkippedVirtualAppInfo, &kQtInfo,
        &kPythonImportInfo, &kPythonAttrInfo,     &kJarInfo,       &kServiceInfo,           &kShellInfo,
        &kDesktopInfo,      &kHighPermissionInfo, &kConfInfo,      &kDbusListInfo,          &kSystemdStrongDependInfo,
        &kPermissionBits,   &kSysInfo,            &kDbusInfo,      &kConfigInfo,            &kSymbols,
        &kSymbolsDifferences, &kSymbolDatabase};
    return all;
}

// Each call returns a new vector of the header's queries in its order, with
// select_linked_library_symbols made once for EXEINFO and once for SOINFO. Texts with {} places go
// in unformatted, as the header writes them.
std::vector<std::string> every_query() {
    return {kSelectPackageFiles,
            kSelectTargetDepends,
            kSelectTargetLibrarySymbols,
            kSelectTargetRequires,
            kSelectTargetLinks,
            kSelectSystemLibraryFiles,
            kSelectExecutableLinks,
            kSelectLinkedLibraries,
            kSelectDlopenNames,
            kSelectSelfIncludes,
            kSelectLibraryProvides,
            kSelectExecutableNeeds,
            kSelectExecutableSystemProvide,
            kSelectSystemLibraryRows,
            kSelectLinkedSymbols,
            kSelectLinkingPackages,
            select_linked_library_symbols(kExeInfo),
            select_linked_library_symbols(kSoInfo),
            kSelectRecordedProvide,
            kSelectQtFindings,
            kSelectPythonImports,
            kSelectPythonAttributes,
            kSelectJarVersions,
            kSelectServiceFiles,
            kSelectDesktopEntries,
            kSelectConfChecksums,
            kSelectConfRecords,
            kSelectDbusNames,
            kSelectPermissionFiles,
            kSelectPermissionBits,
            kSelectRemovedLibraries,
            kSelectSymbolSource,
            kSelectSymbolBase,
            kSelectSymbolVersion};
}

}  // namespace tables
