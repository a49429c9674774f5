// qel_icon_stamp: gives a game's own program file a new application icon and a stamp text.
//
// The game starts this tool as it exits:  qel_icon_stamp EXE ICO STAMP LOG
// (a build pipeline may also ask for --help or --version, and give LOG as - for standard output).
// The program file is never written in place. The tool makes a copy beside it, writes the icon
// resources and the stamp into the copy, clears the copy's COFF symbol pointer, reads the
// resources back, proves that the copy is still the same program, flushes it to disk, and only
// then swaps it in with a backup. Every outcome ends in one line of the log file; the exit status
// is 0 (stamped), 1 (not stamped) or 2 (input refused before anything was done beside the program).
//
// This file is the run, stage by stage (QEL_STAGE marks each), over one run record (run.h). Each
// stage lives beside it: the command line and the icon file (arguments), the run's turn (turn),
// the side files, this run's and earlier runs' (side_files), the waits for the game and the
// program file (give_way), the stamped copy from its making to its flush (stamped_copy, over the
// survey of the program's own icons: icon_changes), the read-back (read_back), the same-program
// proof (proof, over its reader proof_pass) and the swap (swap); every line goes through the log
// (log), and every step that a holder of a file may keep from going ahead through the retry policy
// (retry), counted into the run's one budget (run->retries).
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <stdlib.h>
#include <string.h>

#include "arguments.h"
#include "give_way.h"
#include "hold.h"
#include "icon_changes.h"
#include "log.h"
#include "proof.h"
#include "read_back.h"
#include "run.h"
#include "side_files.h"
#include "stages.h"
#include "stamped_copy.h"
#include "swap.h"
#include "turn.h"

namespace qel_tool {

// Static rather than on the stack: it holds several paths at the platform's longest.
static Run s_run;

static int run_tool(Run *run);
static int stamp_with_icon(Run *run);
static int stamp_program(Run *run);
static int stamp_in_turn(Run *run, bool guarded);
static int stamp_copy(Run *run);
static int check_copy(Run *run, Finding *found);
static void discard_copy(Run *run);
static void notify_shell(const Run *run);

}  // namespace qel_tool

int main()
{
    return qel_tool::run_tool(&qel_tool::s_run);
}

namespace qel_tool {

// The command line, the stages, and the backup's blocks freed once the run's line is written.
static int run_tool(Run *run)
{
    int argc = 0;
    int status = kExitRefused;
    run->exeGiven = run->ico = run->exeForFiles = run->icoFile = kUnsetPath;
    run->backupHeld = INVALID_HANDLE_VALUE;
    run->copyHeld = INVALID_HANDLE_VALUE;
    QEL_STAGE("arguments");
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (take_arguments(run, argv, argc, &status))
        status = stamp_with_icon(run);
    QEL_STAGE("release");
    release_hold(run);
    release_backup(run);
    if (argv)
        LocalFree(argv);
    return status;
}

// Reads the icon file and runs the stages; the icon's block lives to the end.
static int stamp_with_icon(Run *run)
{
    QEL_STAGE("icon");
    unsigned char *icon = read_icon(run);
    const int status = icon ? stamp_program(run) : kExitRefused;
    free(icon);
    return status;
}

// Everything after the icon file was read. The run works on the program file itself
// (`run->program`) and takes its turn before the wait.
static int stamp_program(Run *run)
{
    HANDLE turn = NULL;
    int status;
    work_in_background();
    // The game gets its own bound: the turn and the program file keep their whole budget after it.
    run->gameWaitMs = wait_for_game();
    QEL_STAGE("turn");
    // Unresolved (a missing program, say), the path as given stands, and the wait reports it.
    if (resolve_links(run->exeForFiles, run->program) != 0)
        format_name(run->program, L"%ls", run->exeForFiles);
    const TurnResult taken = take_turn(run->program, &run->waitedMs, &turn);
    if (taken == kTurnBusy) {
        log_in_use(run, ERROR_SHARING_VIOLATION);
        status = kExitNotStamped;
    } else {
        status = stamp_in_turn(run, taken == kTurnTaken);
    }
    end_turn(turn);
    return status;
}

// The stages from the wait for the program file on, in the run's turn (`guarded`: the turn was
// had; without it no other run's side files are touched).
static int stamp_in_turn(Run *run, bool guarded)
{
    char err[kErrorTextBytes];
    QEL_STAGE("wait");
    const DWORD e = wait_for_program(run->program, &run->waitedMs);
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) {
        log_in_use(run, e);
        return kExitNotStamped;
    }
    // A program path that holds nothing beside this tool's side files: a run was stopped half way by
    // an older version of the tool, or the player moved the program; the files are named, and kept.
    if ((e == ERROR_FILE_NOT_FOUND) && guarded) {
        static wchar_t side[kPathChars];
        static char sideText[QEL_ICON_STAMP_PATH_SIZE];
        const int count = side_files_of_missing(run->program, side);
        if (count > 0) {
            log_text_shown(side, sideText, (int)sizeof sideText);
            log_failed(run,
                       "the program file is gone, and %d file(s) that the tool made beside it stand there, among "
                       "them %s: rename the stamped copy (.tmp) or else the old program (stamp-old) to the "
                       "program's name",
                       count, sideText);
            return kExitNotStamped;
        }
    }
    if (e != 0) {
        error_text(e, err, sizeof err);
        log_not_stamped(run,
                        "the program file cannot be written (%s): the folder may be one this account cannot "
                        "write to; the program keeps its icon",
                        err);
        return kExitNotStamped;
    }
    if (guarded) {
        int removed = 0;
        int kept = 0;
        QEL_STAGE("leftovers");
        remove_leftovers(run->program, &removed, &kept);
        if (removed > 0 || kept > 0)
            log_note(run, "%d file(s) an earlier run left beside the program removed, %d could not be", removed,
                     kept);
    }
    QEL_STAGE("signature");
    if (program_signed(run->program)) {
        log_not_stamped(run, "%s",
                        "the program is signed, and a stamp would break its signature; the program keeps its "
                        "icon");
        return kExitNotStamped;
    }
    QEL_STAGE("copy");
    if (stamp_copy(run) != 0)
        return kExitNotStamped;
    QEL_STAGE("notify");
    notify_shell(run);
    return kExitStamped;
}

// The copy from its making to the swap. 0 when it took the program's place; else
// kExitNotStamped after the line that says why, with the copy deleted, or named by a note or the
// swap's line. Up to the swap, the run removes the copy, once, before the line that a stage
// reported (kStageEnded) or that a finding ends in. A finding of the read-back or the proof refuses the stamp only when one fresh copy,
// made and checked again in the same run, shows the same finding: another program that wrote to
// the copy before the hold shows once, and the next exit tries again.
static int stamp_copy(Run *run)
{
    Finding first;
    Finding again;
    int status = make_copy(run);
    if (status == 0)
        status = check_copy(run, &first);
    if (status == kFound) {
        discard_copy(run);
        QEL_STAGE("again");
        status = make_copy(run);
        if (status == 0)
            status = check_copy(run, &again);
        if (status == 0 || status == kFound) {
            discard_copy(run);
            if (status == kFound && again.refusal == first.refusal && strcmp(again.why, first.why) == 0) {
                if (first.refusal == kQelRefusalNotSameProgram)
                    log_stamp_refused(run, first.refusal, " (%s)", first.why);
                else
                    log_stamp_refused(run, first.refusal, "%s", "");
            } else {
                log_copy_changed(run);
            }
            status = kExitNotStamped;
        }
    }
    if (status == kStageEnded) {
        discard_copy(run);
        log_not_stamped(run, "%s", run->ending);
        status = kExitNotStamped;
    }
    if (status == 0) {
        QEL_STAGE("swap");
        status = swap_in_copy(run);
    }
    return status;
}

// The made copy from its writing to its proof: the write, the checksum and the flush, then the
// hold, and the read-back and the proof inside it. 0 with the copy held; kFound with `*found`, the
// copy held; else kStageEnded with the line that says why reported, the copy still there (held, or
// with a hold taken half way).
static int check_copy(Run *run, Finding *found)
{
    IconWork work;
    memset(&work, 0, sizeof work);
    int status = write_stamp(run, &work);  // the survey, the write and the symbols
    if (status == 0) {
        QEL_STAGE("checksum");
        status = checksum_copy(run);
    }
    if (status == 0) {
        QEL_STAGE("flush");
        status = flush_copy(run);
    }
    if (status == 0) {
        QEL_STAGE("hold");
        status = hold_copy(run);
    }
    if (status == 0) {
        QEL_STAGE("read-back");
        status = read_back_copy(run, application_name(&work), found);
    }
    free_icon_work(&work);
    if (status == 0) {
        QEL_STAGE("proof");
        status = prove_same_program(run, found);
    }
    return status;
}

// The copy that is not to take the program's place: the hold let go and the copy removed, a note
// naming it where it stays. The one removal of a made copy before the swap.
static void discard_copy(Run *run)
{
    release_hold(run);
    remove_copy(run);
}

// The shell shows the program's new icon.
static void notify_shell(const Run *run)
{
    int pngs = 0;
    for (int i = 0; i < run->res.count; ++i)
        pngs += run->res.image[i].png ? 1 : 0;
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, run->exeGiven, NULL);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, NULL, NULL);
    log_stamped(run, "%d images (%d PNG), stamp \"%s\", after %lu ms", run->res.count, pngs, run->stamp,
                run_waited(run));
}

}  // namespace qel_tool
