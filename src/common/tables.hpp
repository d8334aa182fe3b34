// The storage contract: every table the system writes or reads, once.
//
// Each table is a support::Table: its name, its column lines in the stored
// layout (the CREATE text comes from them) and the INSERT text its writer
// uses. Each query a reader runs stands beside the tables it reads. Writers
// and readers both take them from here, so a column is named in one place;
// the contract test creates every table in a fresh database, runs every
// INSERT and every query against it, and so fails on a column renamed on one
// side only.
//
// Queries whose values are put into the text by formatting hold "{}" places
// (named ones where the reader formats by name); the values go in as
// support::sql_literal texts.
#pragma once

#include <string>
#include <vector>

#include "support/sql.hpp"

namespace tables {

// ---- package records (harvest_packages) --------------------------------------

extern const support::Table kDebInfo;

// QtInDebCompare, from the result database.
inline constexpr const char *kSelectPackageFiles = "SELECT deb_name, file_list FROM DEBINFO";

// ---- the target release (NewOsDebDepend, read back by DiffSymCompare) ------

extern const support::Table kNewOsInfo;
extern const support::Table kNewOsSymInfo;
extern const support::Table kNewOsRequireInfo;
extern const support::Table kNewOsDependInfo;
// The outcome of each dependency download, made when the first outcome is
// recorded. The outcome records name columns that NEWOSDEPENDINFO does not
// have, so they have a table of their own; nothing reads it.
extern const support::Table kNewOsDownloadInfo;

inline constexpr const char *kSelectTargetDepends =
    "SELECT deb_name, depend_name, version, relation FROM NEWOSDEPENDINFO";
inline constexpr const char *kSelectTargetLibrarySymbols = "SELECT elf,provide,path,soname FROM NEWOSSYMINFO";
inline constexpr const char *kSelectTargetRequires = "SELECT debname,file,require FROM NEWOSREQUIREINFO";
inline constexpr const char *kSelectTargetLinks = "SELECT debname,file,ldd FROM NEWOSINFO";

// ---- two library folders (LibInDirInfo) ---------------------------------------

extern const support::Table kOldLibInfo;
extern const support::Table kNewLibInfo;

// ---- ELF linkage (ElfInfo) ----------------------------------------------------

extern const support::Table kElfInfo;
// EXEINFO and SOINFO: one row per executable (library) and each library it
// links outside its package. `provide` is written as kLinkProvide, the empty
// text: a library's provided symbols are recorded once, in SYMINFO, under
// path = the row's ldd.
extern const support::Table kExeInfo;
extern const support::Table kSoInfo;
inline constexpr const char *kLinkProvide = "";
extern const support::Table kSymInfo;
extern const support::Table kDlopenInfo;
extern const support::Table kSkippedVirtualAppInfo;

// SysLibInDeb: the recorded ELF files directly in /usr/lib or the multiarch
// folder with a "lib" name that ends in ".so" or holds ".so.", or anywhere
// below /lib with such a name. The three places take LIKE patterns below
// the machine's multiarch folder.
inline constexpr const char *kSelectSystemLibraryFiles =
    "SELECT debname,file FROM ELFINFO WHERE "
    "((file LIKE '/usr/lib/lib%.so' OR file LIKE '/usr/lib/lib%.so.%') AND file NOT LIKE '/usr/lib/%/%') "
    "OR file LIKE '/lib/lib%.so.%' "
    "OR ((file LIKE {multiarch} OR file LIKE {multiarch_versioned}) AND file NOT LIKE {multiarch_deeper})";
// DiffLddCompare.
inline constexpr const char *kSelectExecutableLinks = "SELECT debname,file,ldd FROM ELFINFO WHERE type='exe'";
inline constexpr const char *kSelectLinkedLibraries = "SELECT debname,file,ldd FROM EXEINFO";
// DlopenCompare.
inline constexpr const char *kSelectDlopenNames = "select debname,elf,dlopen FROM DLOPENINFO";
// SelfIncludeCompare.
inline constexpr const char *kSelectSelfIncludes = "SELECT debname,self_include,file FROM ELFINFO WHERE type='exe'";
// DiffPreupgradeCompare.
inline constexpr const char *kSelectLibraryProvides = "SELECT file,provide FROM ELFINFO WHERE type='so'";
// The system libraries' symbols are large and rarely needed: a row's are
// read by its rowid, the fifth field.
inline constexpr const char *kSelectExecutableNeeds =
    "SELECT debname,file,require,ldd_sys,rowid,notfound FROM ELFINFO WHERE type='exe'";
inline constexpr const char *kSelectExecutableSystemProvide = "SELECT ldd_sys_provide FROM ELFINFO WHERE rowid={}";
// DiffSymCompare: ELFINFO's rows without their largest text, which is read
// by its rowid (kSelectExecutableSystemProvide) once per file.
inline constexpr const char *kSelectSystemLibraryRows =
    "SELECT debname,file,ldd_sys,rowid,ldd_sys_full_provide,self_include FROM ELFINFO";
inline constexpr const char *kSelectLinkedSymbols = "SELECT elf,provide FROM SYMINFO";
inline constexpr const char *kSelectLinkingPackages =
    "SELECT DISTINCT debname FROM EXEINFO WHERE ldd=(SELECT path FROM SYMINFO WHERE elf={})";
// MissingElfTarCompare: (debname, file, ldd, own provide, recorded rowid)
// of every row of `table`, EXEINFO or SOINFO. The collector writes the empty
// kLinkProvide there, so the row's provide is its own text where it has one
// (own provide, NULL where it has none) and otherwise the SYMINFO.provide
// recorded for the row's library (path = the row's ldd), read by the rowid
// given (kSelectRecordedProvide), the empty text when there is none. The
// recorded text, as large as a library's symbols, is read once per library
// rather than once per row.
std::string select_linked_library_symbols(const support::Table &table);
inline constexpr const char *kSelectRecordedProvide = "SELECT provide FROM SYMINFO WHERE rowid={}";

// ---- Qt (QtInfo) ----------------------------------------------------------------

extern const support::Table kQtInfo;

// QtInDebCompare, from the result database.
inline constexpr const char *kSelectQtFindings = "SELECT deb, type FROM QTINFO";

// ---- Python imports (PythonImportInfo) --------------------------------------------

extern const support::Table kPythonImportInfo;
extern const support::Table kPythonAttrInfo;

// PythonImportCompare.
inline constexpr const char *kSelectPythonImports = "SELECT debname, file, pyimport,ast FROM PYTHONIMPORTINFO";
inline constexpr const char *kSelectPythonAttributes = "SELECT file, attr FROM PYTHONATTRINFO";

// ---- Java archives (JavaJarInfo) --------------------------------------------------

extern const support::Table kJarInfo;

// FixJar.
inline constexpr const char *kSelectJarVersions = "SELECT debname,jarfile,version FROM JARINFO";

// ---- package files (the file collectors) ------------------------------------------

extern const support::Table kServiceInfo;
extern const support::Table kShellInfo;
extern const support::Table kDesktopInfo;
extern const support::Table kHighPermissionInfo;
extern const support::Table kConfInfo;
extern const support::Table kDbusListInfo;
extern const support::Table kSystemdStrongDependInfo;
extern const support::Table kPermissionBits;

// ServiceFileCompare.
inline constexpr const char *kSelectServiceFiles = "SELECT debname, file, md5 FROM SERVICEINFO";
// DesktopCompare.
inline constexpr const char *kSelectDesktopEntries =
    "SELECT debname,desktop,desktop_md5,exec,exec_md5,icon FROM DESKTOPINFO";
// ConfFileCompare.
inline constexpr const char *kSelectConfChecksums = "SELECT debname, file, check_sum, info FROM CONFINFO";
// ThirdConf.
inline constexpr const char *kSelectConfRecords = "SELECT debname,file,check_sum,mod,info FROM CONFINFO";
// DbusUnderControl.
inline constexpr const char *kSelectDbusNames = "SELECT debname,file,dbus,flag FROM DBUSLISTINFO";
// PermissionInfo: the scripts, programs and configuration files the other
// collectors of the run chose.
inline constexpr const char *kSelectPermissionFiles =
    "\n"
    "        SELECT debname, file FROM SHELLINFO\n"
    "        UNION ALL\n"
    "        SELECT debname, file FROM ELFINFO WHERE type='exe'\n"
    "        UNION ALL\n"
    "        SELECT debname, file FROM CONFINFO\n"
    "        ";
// PermissionCompare.
inline constexpr const char *kSelectPermissionBits =
    "\n        SELECT debname, file, owner, group1, owner_r, owner_w, owner_x, group_r, group_w, group_x, "
    "others_r, others_w, others_x"
    "\n        FROM XRW_B"
    "\n        ";

// ---- the host (SysInfo, DbusInfo) and the configuration (prefs_kit) ---------------

extern const support::Table kSysInfo;
extern const support::Table kDbusInfo;
extern const support::Table kConfigInfo;

// ---- the listed packages' symbol file (SourcePackageInfo) -------------------------

// Tables of a database file of their own, made when missing and kept from
// run to run; a symbol text already stored for a file is not stored again.
extern const support::Table kSymbols;
extern const support::Table kSymbolsDifferences;

// ---- the symbol database, made outside the system ---------------------------------

// The system only reads it; these are the columns its readers rely on.
extern const support::Table kSymbolDatabase;

// DiffLddCompare: the libraries a source package drops at a version.
inline constexpr const char *kSelectRemovedLibraries =
    "SELECT elf FROM test1 WHERE source={} and version={} and symbol='shanchu'";
// DiffSymCompare.
inline constexpr const char *kSelectSymbolSource = "SELECT source FROM test1 WHERE elf={}";
inline constexpr const char *kSelectSymbolBase =
    "SELECT version,symbol FROM test1 WHERE source={} and elf={} and base='1'";
inline constexpr const char *kSelectSymbolVersion =
    "SELECT symbol FROM test1 WHERE source={} and elf={} and version={}";

// ---- the whole contract --------------------------------------------------------------

// Every table and every query above, in this file's order, for the contract
// test.
const std::vector<const support::Table *> &every_table();
std::vector<std::string> every_query();

}  // namespace tables
