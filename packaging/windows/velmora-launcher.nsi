; The Windows setup of Velmora Launcher: a per-user install (no administrator rights) into
; the player's own programs folder, a Start menu shortcut and an entry in the installed
; programs list. Built by scripts/package-windows.sh, which passes:
;   VERSION     the launcher's version (x.y.z)
;   STAGE       the folder holding velmora-launcher.exe and WebView2Loader.dll
;   ICON        the setup's icon (.ico)
;   OUTFILE     the setup to write
;   APP_ID      the launcher's application identifier, which names its web engine profile
;   SIDE_ART    the welcome and finish pages' side picture (164 x 314 BMP)
;   SIGN        optional: a command that signs the file named by its last argument in place
;   TEST_BUILD  optional: the setup of a test build, which takes the WebView2 bootstrapper's
;               address from VELMORA_TEST_WEBVIEW2_BOOTSTRAPPER_URL when it is set
;
; Started under the updater's file name (VELMORALAUNCHER_UPDATE.exe, how the launcher hands
; over to its updater) or with /UPDATE, the setup updates the existing install silently and
; starts the launcher again.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all

!macro REQUIRE NAME
  !ifndef ${NAME}
    !error "${NAME} must be defined (scripts/package-windows.sh defines it)"
  !endif
!macroend
!insertmacro REQUIRE VERSION
!insertmacro REQUIRE STAGE
!insertmacro REQUIRE ICON
!insertmacro REQUIRE OUTFILE
!insertmacro REQUIRE APP_ID
!insertmacro REQUIRE SIDE_ART

!define PRODUCT "Velmora Launcher"
!define PUBLISHER "Velmora"
!define EXE "velmora-launcher.exe"
!define LOADER "WebView2Loader.dll"
!define UNINSTALLER "uninstall.exe"
!define UPDATER "VELMORALAUNCHER_UPDATE.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelmoraLauncher"
; Where the WebView2 runtime records its version (the "pv" value): machine-wide installs on
; 64-bit Windows under WOW6432Node, per-user installs under HKCU.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; Microsoft's fixed link to the Evergreen bootstrapper, which downloads and installs the
; runtime; it is run only when Microsoft signed it.
!define WEBVIEW2_BOOTSTRAPPER_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
!define WEBVIEW2_SIGNER "Microsoft Corporation"
; The launcher's own folder under %LOCALAPPDATA%: its archive cache and install locks.
!define DATA_FOLDER "velmora-launcher"
!define GAMES "C:\VELMORA_LAUNCHER\jeux\"

!ifdef SIGN
  ; The uninstaller is written into the setup: sign it before it is packed.
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PUBLISHER}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "Installation de ${PRODUCT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "© 2026 ${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

Var UpdateMode
Var WebView2Version
Var FinishText
Var SpaceAvailable

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE_ART}"

; A per-user install replaces no system file: the stock advice to close every program first
; does not apply.
!define MUI_WELCOMEPAGE_TEXT "Cet assistant va installer ${PRODUCT} ${VERSION} sur votre ordinateur, pour votre compte Windows seulement : aucun droit d'administrateur n'est nécessaire.$\r$\n$\r$\nCliquez sur Suivant pour continuer."
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_SHOW DirectoryShow
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Lancer ${PRODUCT}"
; The second box of the finish page: a desktop shortcut, for the player to choose.
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Créer un raccourci sur le Bureau"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION CreateDesktopShortcut
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} va être désinstallé de votre ordinateur. Vos jeux sont conservés dans ${GAMES} : supprimez ce dossier vous-même si vous n'en voulez plus."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"

; The WebView2 runtime counts as installed when "pv" holds a version other than 0.0.0.0.
Function FindWebView2
  ReadRegStr $WebView2Version HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $WebView2Version == ""
  ${OrIf} $WebView2Version == "0.0.0.0"
    ReadRegStr $WebView2Version HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $WebView2Version == "0.0.0.0"
    StrCpy $WebView2Version ""
  ${EndIf}
FunctionEnd

Function .onInit
  StrCpy $UpdateMode 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPDATE" $1
  ${IfNot} ${Errors}
  ${OrIf} $EXEFILE == "${UPDATER}"
    StrCpy $UpdateMode 1
    SetSilent silent
    ; An install the registry does not know (copied by hand): the updater's own folder.
    ${If} ${FileExists} "$EXEDIR\${EXE}"
      ReadRegStr $1 HKCU "${UNINST_KEY}" "InstallLocation"
      ${If} $1 == ""
        StrCpy $INSTDIR $EXEDIR
      ${EndIf}
    ${EndIf}
  ${EndIf}
  StrCpy $FinishText "${PRODUCT} est installé sur votre ordinateur.$\r$\n$\r$\nCliquez sur Terminer pour fermer cet assistant."
FunctionEnd

; The running launcher holds its program file: wait for it to end (after starting its
; updater the launcher quits at once), then ask the player to close it. Cancelled, or
; silent with the launcher still open, the run stops with nothing changed.
!macro WAIT_FOR_LAUNCHER PREFIX TRIES WHAT
  Function ${PREFIX}WaitForLauncher
    ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
      Return
    ${EndIf}
    StrCpy $1 0
    ${Do}
      ClearErrors
      FileOpen $0 "$INSTDIR\${EXE}" a
      ${IfNot} ${Errors}
        FileClose $0
        Return
      ${EndIf}
      IntOp $1 $1 + 1
      ${If} $1 >= ${TRIES}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
          "${PRODUCT} est ouvert. Fermez-le, puis cliquez sur Réessayer." \
          /SD IDCANCEL IDRETRY retry
        SetErrorLevel 2
        Abort "${PRODUCT} est ouvert : ${WHAT} annulée."
        retry:
        StrCpy $1 0
      ${EndIf}
      Sleep 250
    ${Loop}
  FunctionEnd
!macroend
!insertmacro WAIT_FOR_LAUNCHER "" 60 "installation"
!insertmacro WAIT_FOR_LAUNCHER "un." 8 "désinstallation"

!macro ADD_FILE_SIZE FILE
  FileOpen $2 "${FILE}" r
  FileSeek $2 0 END $3
  FileClose $2
  IntOp $0 $0 + $3
!macroend

Section "Velmora Launcher" SecMain
  SectionIn RO
  Call WaitForLauncher
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  File "${STAGE}\${LOADER}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; The shortcut starts the launcher in its own folder: its updater file is written there.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 \
    SW_SHOWNORMAL "" "${PRODUCT}"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ; The size of what was installed, in KiB.
  StrCpy $0 0
  !insertmacro ADD_FILE_SIZE "$INSTDIR\${EXE}"
  !insertmacro ADD_FILE_SIZE "$INSTDIR\${LOADER}"
  !insertmacro ADD_FILE_SIZE "$INSTDIR\${UNINSTALLER}"
  IntOp $0 $0 / 1024
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0

  Call FindWebView2
  ${If} $WebView2Version == ""
  ${AndIfNot} ${Silent}
    Call OfferWebView2
  ${EndIf}
  ${If} $WebView2Version == ""
    ; Silent (a studio's deployment) or declined: the finish page says why the launcher
    ; cannot start yet.
    DetailPrint "Microsoft Edge WebView2 absent"
  ${Else}
    DetailPrint "Microsoft Edge WebView2 $WebView2Version"
  ${EndIf}

  ${If} $UpdateMode == 1
    ; Hand back to the launcher, started as its shortcut starts it.
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

; $0 an amount in the unit $1 (0 Ko, 1 Mo, 2 Go): the French form in $0, rounded to a tenth,
; "6,1 Mo".
Function FormatSize
  StrCpy $2 $0
  ${Do}
    ${If} $0 < 1024
    ${OrIf} $1 >= 3
      ${ExitDo}
    ${EndIf}
    StrCpy $2 $0
    IntOp $0 $0 / 1024
    IntOp $1 $1 + 1
  ${Loop}
  IntOp $3 $1 * 2
  StrCpy $3 "KoMoGoTo" 2 $3
  ${If} $3 == "Ko"
    StrCpy $0 "$0 $3"
  ${Else}
    ; $2 is the amount before the last division: tenths from it, rounded.
    IntOp $2 $2 * 10
    IntOp $2 $2 + 512
    IntOp $2 $2 / 1024
    IntOp $0 $2 / 10
    IntOp $2 $2 % 10
    StrCpy $0 "$0,$2 $3"
  ${EndIf}
FunctionEnd

; The free space on the install folder's drive, in $0.
Function FreeSpaceText
  ${GetRoot} "$INSTDIR" $0
  ${DriveSpace} "$0\" "/D=F /S=M" $0
  ${If} ${Errors}
    StrCpy $0 ""
    Return
  ${EndIf}
  StrCpy $1 1
  Call FormatSize
  StrCpy $0 "Espace disponible : $0"
FunctionEnd

; $0 a control of the page $1: its rectangle in the page, x y width height in $5 $6 $7 $8.
Function ControlRect
  System::Call '*(i, i, i, i) p .r4'
  System::Call 'user32::GetWindowRect(p r0, p r4)'
  System::Call 'user32::MapWindowPoints(p 0, p r1, p r4, i 2)'
  System::Call '*$4(i .r5, i .r6, i .r7, i .r8)'
  System::Free $4
  IntOp $7 $7 - $5
  IntOp $8 $8 - $6
FunctionEnd

; NSIS writes sizes with a decimal point ("6.1 Mo"): its two lines are hidden under two of
; ours, which write them as French does.
!macro SIZE_LABEL OLD NEW TEXT
  StrCpy $0 ${OLD}
  StrCpy $1 $mui.DirectoryPage
  Call ControlRect
  System::Call 'user32::CreateWindowExW(i 0, w "STATIC", w "${TEXT}", i ${WS_CHILD}|${WS_VISIBLE}, i r5, i r6, i r7, i r8, p r1, p 0, p 0, p 0) p .s'
  Pop ${NEW}
  SendMessage ${OLD} ${WM_GETFONT} 0 0 $4
  SendMessage ${NEW} ${WM_SETFONT} $4 1
  ShowWindow ${OLD} ${SW_HIDE}
!macroend

Function DirectoryShow
  SectionGetSize ${SecMain} $0
  StrCpy $1 0
  Call FormatSize
  StrCpy $3 "Espace requis : $0"
  !insertmacro SIZE_LABEL $mui.DirectoryPage.SpaceRequired $9 "$3"
  Call FreeSpaceText
  StrCpy $3 $0
  !insertmacro SIZE_LABEL $mui.DirectoryPage.SpaceAvailable $SpaceAvailable "$3"
FunctionEnd

; Called on every change of the folder: the free space follows the drive.
Function .onVerifyInstDir
  ${If} $SpaceAvailable != ""
    Call FreeSpaceText
    SendMessage $SpaceAvailable ${WM_SETTEXT} 0 "STR:$0"
  ${EndIf}
FunctionEnd

; $0 the file to check. Microsoft's bootstrapper runs only with a valid Authenticode
; signature whose signer is Microsoft: $0 is emptied when it is, else holds the reason.
Function CheckBootstrapperSignature
  System::Call '*(&w${NSIS_MAX_STRLEN} "$0") p .r1'
  ; WINTRUST_FILE_INFO, then WINTRUST_DATA: no UI, no revocation fetch, a file, keep the
  ; state to read the signer from.
  System::Call '*(i 32, i 0, p r1, p 0, p 0) p .r2'
  System::Call '*(i 88, i 0, p 0, p 0, i 2, i 0, i 1, i 0, p r2, i 1, i 0, p 0, p 0, i 0, i 0, p 0) p .r3'
  System::Call '*(g "{00AAC56B-CD44-11d0-8CC2-00C04FC295EE}") p .r4'
  System::Call 'wintrust::WinVerifyTrust(p -1, p r4, p r3) i .r5'
  System::Call '*$3(i, i, p, p, i, i, i, i, p, i, i, p .r6)'
  StrCpy $9 ""
  ${If} $5 == 0
    System::Call 'wintrust::WTHelperProvDataFromStateData(p r6) p .r7'
    System::Call 'wintrust::WTHelperGetProvSignerFromChain(p r7, i 0, i 0, i 0) p .r7'
    ${If} $7 != 0
      System::Call 'wintrust::WTHelperGetProvCertFromChain(p r7, i 0) p .r7'
    ${EndIf}
    ${If} $7 != 0
      System::Call '*$7(i, i, p .r7)'
      System::Call 'crypt32::CertGetNameStringW(p r7, i 4, i 0, p 0, w .r9, i ${NSIS_MAX_STRLEN}) i'
    ${EndIf}
  ${EndIf}
  ; WTD_STATEACTION_CLOSE frees the state.
  System::Call '*$3(i 88, i 0, p 0, p 0, i 2, i 0, i 1, i 0, p r2, i 2)'
  System::Call 'wintrust::WinVerifyTrust(p -1, p r4, p r3) i'
  System::Free $4
  System::Free $3
  System::Free $2
  System::Free $1
  IntFmt $5 "0x%08X" $5
  ${If} $5 == 0x800B0100
    StrCpy $0 "il n'est pas signé"
  ${ElseIf} $5 != 0x00000000
    StrCpy $0 "sa signature n'est pas valide (erreur $5)"
  ${ElseIf} $9 != "${WEBVIEW2_SIGNER}"
    StrCpy $0 "il est signé par « $9 » et non par Microsoft"
  ${Else}
    StrCpy $0 ""
  ${EndIf}
FunctionEnd

; Microsoft's way for an app's setup to bring the runtime: with the player's consent, the
; Evergreen bootstrapper from its fixed link, checked, then run. On failure $FinishText says
; what happened.
Function OfferWebView2
  MessageBox MB_YESNO|MB_ICONQUESTION \
    "${PRODUCT} a besoin de Microsoft Edge WebView2, un composant gratuit de Microsoft qui affiche ses pages. Il n'est pas installé sur cet ordinateur.$\r$\n$\r$\nLe télécharger depuis le site de Microsoft et l'installer maintenant ?" \
    /SD IDNO IDYES install
  StrCpy $FinishText "Microsoft Edge WebView2, dont ${PRODUCT} a besoin pour afficher ses pages, n'est pas installé."
  Return
  install:
  StrCpy $R0 "${WEBVIEW2_BOOTSTRAPPER_URL}"
  !ifdef TEST_BUILD
    ReadEnvStr $R1 VELMORA_TEST_WEBVIEW2_BOOTSTRAPPER_URL
    ${If} $R1 != ""
      StrCpy $R0 $R1
    ${EndIf}
  !endif
  InitPluginsDir
  StrCpy $R1 "$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe"
  DetailPrint "Téléchargement de Microsoft Edge WebView2..."
  System::Call 'urlmon::URLDownloadToFileW(p 0, w R0, w R1, i 0, p 0) i .r0'
  ${If} $0 != 0
  ${OrIfNot} ${FileExists} $R1
    StrCpy $FinishText "Le téléchargement de Microsoft Edge WebView2 a échoué : vérifiez votre connexion à Internet."
    Return
  ${EndIf}
  StrCpy $0 $R1
  Call CheckBootstrapperSignature
  ${If} $0 != ""
    Delete $R1
    StrCpy $FinishText "Le programme d'installation de Microsoft Edge WebView2 téléchargé n'a pas été lancé : $0."
    Return
  ${EndIf}
  DetailPrint "Installation de Microsoft Edge WebView2..."
  ClearErrors
  ExecWait '"$R1" /silent /install' $0
  Delete $R1
  Call FindWebView2
  ${If} $WebView2Version == ""
    StrCpy $FinishText "L'installation de Microsoft Edge WebView2 n'a pas abouti (code $0)."
  ${EndIf}
FunctionEnd

Function CreateDesktopShortcut
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 \
    SW_SHOWNORMAL "" "${PRODUCT}"
FunctionEnd

!define SWP_NOSIZE 0x1
!define SWP_NOMOVE 0x2
!define SWP_NOZORDER 0x4
!macro MOVE_DOWN CONTROL BY
  StrCpy $0 ${CONTROL}
  Call ControlRect
  IntOp $6 $6 + ${BY}
  System::Call 'user32::SetWindowPos(p r0, p 0, i r5, i r6, i 0, i 0, i ${SWP_NOSIZE}|${SWP_NOZORDER})'
!macroend

; Without the runtime the launcher cannot start: the finish page does not offer to, and says
; why, in a text made taller for it (the boxes move down).
Function FinishShow
  ${If} $WebView2Version == ""
    StrCpy $0 "$FinishText$\r$\n$\r$\n${PRODUCT} ne peut donc pas démarrer : la case « Lancer ${PRODUCT} » est désactivée. Relancez cette installation pour installer WebView2, puis ouvrez ${PRODUCT} depuis le menu Démarrer."
    SendMessage $mui.FinishPage.Text ${WM_SETTEXT} 0 "STR:$0"
    StrCpy $1 $mui.FinishPage
    StrCpy $0 $mui.FinishPage.Run
    Call ControlRect
    IntOp $9 $8 * 4
    StrCpy $0 $mui.FinishPage.Text
    Call ControlRect
    IntOp $8 $8 + $9
    System::Call 'user32::SetWindowPos(p r0, p 0, i 0, i 0, i r7, i r8, i ${SWP_NOMOVE}|${SWP_NOZORDER})'
    !insertmacro MOVE_DOWN $mui.FinishPage.Run $9
    !insertmacro MOVE_DOWN $mui.FinishPage.ShowReadme $9
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    EnableWindow $mui.FinishPage.Run 0
  ${EndIf}
  ; The focus goes to the Finish button: a disabled box takes no keys, and after the runtime's
  ; message the page has none, so Enter would do nothing.
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $HWNDPARENT ${WM_NEXTDLGCTL} $0 1
FunctionEnd

Section "Uninstall"
  Call un.WaitForLauncher
  ; The program goes first: while it cannot, nothing else is removed and the run fails, so
  ; the entry and the uninstaller stay to try again.
  Delete "$INSTDIR\${EXE}"
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${EXE} ne peut pas être supprimé. Fermez ${PRODUCT} et recommencez la désinstallation." /SD IDOK
    SetErrorLevel 2
    Abort "${EXE} ne peut pas être supprimé : désinstallation annulée."
  ${EndIf}
  ; Only what the setup and the launcher put here; the player's games (under the launcher's
  ; install root) and anything else in this folder stay.
  Delete "$INSTDIR\${LOADER}"
  Delete "$INSTDIR\${UPDATER}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  ; The launcher's web engine profile (caches, local storage).
  RMDir /r "$LOCALAPPDATA\${APP_ID}\WebView2"
  RMDir "$LOCALAPPDATA\${APP_ID}"
  ; Its archive cache and install locks; the folder goes when nothing else is in it.
  RMDir /r "$LOCALAPPDATA\${DATA_FOLDER}\cache"
  RMDir "$LOCALAPPDATA\${DATA_FOLDER}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
