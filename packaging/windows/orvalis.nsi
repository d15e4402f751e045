; The Windows installer: Orvalis for the user who runs it, without
; administrator rights, into %LOCALAPPDATA%\Programs\Orvalis with a
; Start-menu shortcut and an uninstaller that Windows lists under installed
; apps (HKCU). Chosen on its first page or by /ALLUSERS, it installs for
; everyone instead, into Program Files (HKLM), and only then asks Windows for
; administrator rights.
;   makensis -DVERSION=1.0.0 -DVERSION4=1.0.0.0 -DEXE=path\orvalis.exe \
;            -DOUTFILE=orvalis-setup.exe orvalis.nsi
; The build does this for you: ninja -C build-win installer.
; /S installs or uninstalls silently; /ALLUSERS installs for everyone;
; /D=<folder> (last, unquoted) picks another folder.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined (pass -DVERSION=x.y.z)"
!endif
!ifndef VERSION4
  !define VERSION4 "${VERSION}.0"
!endif
!ifndef EXE
  !error "EXE is not defined (pass -DEXE=path to orvalis.exe)"
!endif
!ifndef OUTFILE
  !define OUTFILE "orvalis-setup.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalis"

Name "Orvalis"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Orvalis"
; The manifest asks for the rights the user already has. Orvalis parses what
; the service and the game hosts send: it must never run as administrator,
; and a per-user install needs no such rights.
RequestExecutionLevel user

VIProductVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "Orvalis"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "Zorvikhall"
VIAddVersionKey /LANG=1033 "FileDescription" "Orvalis installer"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Zorvikhall"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "nsDialogs.nsh"

Var AllUsers     ; 1: installed (or being installed) for everyone
Var ForMe        ; the scope page's radio buttons
Var ForEveryone

Page custom ScopePage ScopePageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start Orvalis"
!define MUI_FINISHPAGE_RUN_FUNCTION StartOrvalis
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; "Admin" only in a process that holds administrator rights now (elevated):
; an administrator's unelevated token counts as a user's.
!macro IsElevated out
  UserInfo::GetAccountType
  Pop ${out}
!macroend

Function .onInit
  StrCpy $AllUsers 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    Call ForEveryone
  ${EndIf}
  Call UseScope
FunctionEnd

; The folder follows the scope while /D has not chosen another.
Function UseScope
  SetShellVarContext current
  ${If} $AllUsers == 1
    ${If} $INSTDIR == "$LOCALAPPDATA\Programs\Orvalis"
      StrCpy $INSTDIR "$PROGRAMFILES64\Orvalis"
    ${EndIf}
    SetShellVarContext all
  ${EndIf}
FunctionEnd

; A machine-wide install needs administrator rights: without them, the
; installer starts itself again through Windows' elevation prompt and ends.
Function ForEveryone
  !insertmacro IsElevated $0
  ${If} $0 == "Admin"
    StrCpy $AllUsers 1
    Return
  ${EndIf}
  StrCpy $1 "/ALLUSERS"
  IfSilent 0 +2
    StrCpy $1 "/S /ALLUSERS"
  ExecShell "runas" "$EXEPATH" $1
  Quit
FunctionEnd

Function ScopePage
  ${If} $AllUsers == 1
    Abort ; chosen by /ALLUSERS
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Install for" "Who may use Orvalis on this computer?"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 10u 100% 12u "Only for me (no administrator rights needed)"
  Pop $ForMe
  ${NSD_CreateRadioButton} 0 30u 100% 12u "For everyone on this computer (asks for administrator rights)"
  Pop $ForEveryone
  ${NSD_Check} $ForMe
  nsDialogs::Show
FunctionEnd

Function ScopePageLeave
  ${NSD_GetState} $ForEveryone $0
  ${If} $0 == ${BST_CHECKED}
    Call ForEveryone
    Call UseScope
  ${EndIf}
FunctionEnd

; Started as the desktop user in every case: from an elevated installer,
; through the desktop's own shell (explorer.exe starts what it is handed in
; the user's session, with the user's own rights), never as this process's
; child.
Function StartOrvalis
  !insertmacro IsElevated $0
  ${If} $0 == "Admin"
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\orvalis.exe"'
  ${Else}
    Exec '"$INSTDIR\orvalis.exe"'
  ${EndIf}
FunctionEnd

Section "Orvalis"
  SetOutPath "$INSTDIR"
  File "/oname=orvalis.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Orvalis"
  CreateShortcut "$SMPROGRAMS\Orvalis\Orvalis.lnk" "$INSTDIR\orvalis.exe"

  ; SHCTX: HKLM for everyone, HKCU for this user (SetShellVarContext).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "Orvalis"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Zorvikhall"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvalis.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes the machine-wide install when the uninstaller sits where HKLM's
; entry says, the user's own otherwise; the former needs administrator
; rights, asked for as the installer does.
Function un.onInit
  StrCpy $AllUsers 0
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $0 == $INSTDIR
    !insertmacro IsElevated $1
    ${If} $1 != "Admin"
      StrCpy $2 "_?=$INSTDIR"
      IfSilent 0 +2
        StrCpy $2 "/S _?=$INSTDIR"
      ExecShell "runas" "$EXEPATH" $2
      Quit
    ${EndIf}
    StrCpy $AllUsers 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
FunctionEnd

; The user's settings (cfg.json under APPDATA) stay: they belong to the
; user, and a reinstall finds them again.
Section "Uninstall"
  Delete "$INSTDIR\orvalis.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Orvalis\Orvalis.lnk"
  RMDir "$SMPROGRAMS\Orvalis"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
