#pragma once
// The program's process-wide helpers shared by the views: file size, title
// and type of a video file, size and duration texts, emptying a folder, the
// open-dialog filter and the single-instance lock. Everything here runs on
// the user-interface thread.
//
// Paths are split only at "/" (":" and "\" are legal in Linux names) and
// stay bytes.

#include "platform/Classes.h"
#include "platform/SysUtils.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The folder every path of the program is built from, without a trailing
// "/". Empty until SetAppPath; start-up sets it from DefaultAppPath, tests
// set their own.
const std::string& AppPath();
void SetAppPath(const std::string& Path);
// The user's data folder, whatever the program's folder allows: a build
// tree or a copy of the program is not where the user's catalog belongs
// (deleting the build would delete it). $XDG_DATA_HOME/Lumetra when that
// names an absolute folder, else $HOME/.local/share/Lumetra, else (no home
// at all) /tmp/Lumetra-<uid>.
std::string DefaultAppPath();
// AppPath + "/Data", "/Posters", "/Temp", "/Data/defaultposter.jpg".
std::string DataFolder();
std::string PostersFolder();
std::string TempFolder();
std::string DefaultPosterPath();
// Makes Folder (and missing parents) when it does not exist; a failure is
// not reported: later work on the folder fails where it is used.
void CreateFolder(const std::string& Folder);

// The accepted video extensions, lower case and without their dots; the
// file types and the open-dialog filter are built from them, in this order.
inline constexpr std::array<std::string_view, 7> VideoExtensions = {"avi", "divx", "mpe", "mpg",
                                                                    "mpeg", "wmv", "wvx"};

// The accepted file types: entries "extension:category", the extension
// lower case without its dot. Made by InitFileTypes, freed by DoneFileTypes;
// null outside that span.
extern rtl::TStringList* FileTypes;
// Makes FileTypes and fills it (LoadFileTypes); an existing list is
// emptied first.
void InitFileTypes();
void DoneFileTypes();
// Appends Extension + ":" + Category to FileTypes for each extension, in
// order.
void AddFileTypes(std::span<const std::string_view> Extensions, const std::string& Category);
// AddFileTypes(VideoExtensions, "Video").
void LoadFileTypes();

// The size of the file at Path in bytes, 0 when there is none. 64-bit:
// files of 2 GiB and more keep their real size.
std::int64_t FileSizeOf(const std::string& Path);
// The file name part of Path (after the last "/") without its extension
// (the part from the name's last full stop on); a name without a full stop
// is returned whole.
std::string TitleFromFileName(const std::string& Path);
// The category FileTypes gives for the lower-cased extension of Path
// ("Video"); empty when the extension is not listed or Path has none.
std::string FileTypeOf(const std::string& Path);

// Below 1024: "<n> bytes"; below 1,024,000: "%.2f KB" of n / 1024; from
// there on "%.2f MB" of n / 1,024,000 (the program's own megabyte). The
// decimal separator is the settings' (the user's by default).
std::string SizeText(std::int64_t Bytes, const rtl::TFormatSettings& Settings);
std::string SizeText(std::int64_t Bytes);
// Hours, minutes and seconds, each at least two digits: 3661 gives
// "01:01:01", 100 hours "100:00:00".
std::string DurationText(int Seconds);

// Deletes every entry of Folder that is not a folder (sub-folders and what
// they hold stay); a missing folder and every failure are ignored.
void EmptyFolder(const std::string& Folder);

// "*." + the upper-cased extension for each, joined by ";".
std::string ExtensionMask(std::span<const std::string_view> Extensions);
// "Video Files|*.AVI;*.DIVX;*.MPE;*.MPG;*.MPEG;*.WMV;*.WVX|All Files|*.*":
// pairs of caption and masks, separated by "|".
std::string OpenDialogFilter();
// The same filter as a Qt file dialog takes it: "Caption (mask mask);;...",
// with "*.*" as "*" (Linux names need no full stop).
std::string DialogFilterForQt(const std::string& Filter);

// The lock file that marks a running program: Lumetra.lock in
// $XDG_RUNTIME_DIR, else /tmp/Lumetra-<uid>.lock.
std::string InstanceLockPath();
// True when another process holds the lock. Otherwise this process takes it
// and holds it until it ends; a lock file that cannot be opened counts as
// no other instance.
bool IsAlreadyRunning();

// ---- Start-up and shut-down ----

class TfrmSplash;

// The splash window: made hidden by InitializeApplication, freed by
// FinalizeApplication; null outside that span.
extern TfrmSplash* frmSplash;

// The product's home page, opened by the Help menu.
inline constexpr std::string_view HomePageURL = "https://lumetra.app/lumetra/index.htm";

// The start-up steps, in order: the pseudo-random generator seeded; AppPath
// set (DefaultAppPath unless already set); the splash window made, hidden;
// the folder Data made when missing; the catalog bound to Data/MyMedia.edb;
// the folders Posters and Temp made when missing; the file types loaded;
// then the single-instance check. False when another instance runs (after
// telling the user): the program must stop at once. Needs a QApplication
// and the started engine. An error (the catalog cannot be made) is passed
// on; the program ends with it.
bool InitializeApplication();
// Frees the splash window, the catalog, then the file types. Runs after the
// main window (with the views and the worker) has gone, before the engine
// stops. Never throws.
void FinalizeApplication() noexcept;

// "Lumetra is already running", caption "Information", information icon.
void ShowAlreadyRunning();
// Starts the splash window's close timer, shows it and paints it at once.
void ShowSplash();
// ShellOpen(HomePageURL).
void OpenHomePage();
// Opens Target with the desktop's handler: a web address (beginning
// "scheme://") as it stands, anything else as a local path (a folder opens in the file
// manager). The result is not checked.
void ShellOpen(const std::string& Target);
