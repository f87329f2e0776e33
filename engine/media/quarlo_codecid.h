// Stored codec numberings and their translations to the linked library's
// AVCodecID.
//
// In memory a codec is the library's AVCodecID (-1 meaning no codec). Stored
// records name codecs in one of three fixed numberings: quarlo::CodecId (what
// the engine writes), FFmpeg 2.8.1's AVCodecID (records of older versions) and
// the legacy numbering of streams before version 3 (read only, through
// OldCodecIDToNew). The library side of every table is built from the
// AV_CODEC_ID_* names, so a stored number keeps naming the same codec whatever
// numbering the linked libavcodec uses.
#pragma once

#include <cstdint>
#include <map>

extern "C" {
#include <libavcodec/codec_id.h>
}

// Four-character code, first character in the most significant byte.
constexpr int32_t qz_fourcc(int a, int b, int c, int d) {
    return static_cast<int32_t>((static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
                                (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d));
}

// FFmpeg 2.8.1's AVCodecID members in declaration order:
//   X(name)          next value, same-named library codec
//   D(name)          name##_DEPRECATED, next value, library codec `name`
//   N(name)          next value, no library counterpart
//   A(name, lib)     next value, library codec `lib`
//   V(name, value)   explicit value, same-named library codec
//   AV(name, value, lib)
#define QZ_FFMPEG281_CODEC_IDS(X, D, N, A, V, AV) \
    X(NONE) X(MPEG1VIDEO) X(MPEG2VIDEO) N(MPEG2VIDEO_XVMC) X(H261) X(H263) X(RV10) X(RV20) X(MJPEG) \
    X(MJPEGB) X(LJPEG) X(SP5X) X(JPEGLS) X(MPEG4) X(RAWVIDEO) X(MSMPEG4V1) X(MSMPEG4V2) X(MSMPEG4V3) \
    X(WMV1) X(WMV2) X(H263P) X(H263I) X(FLV1) X(SVQ1) X(SVQ3) X(DVVIDEO) X(HUFFYUV) X(CYUV) X(H264) \
    X(INDEO3) X(VP3) X(THEORA) X(ASV1) X(ASV2) X(FFV1) X(4XM) X(VCR1) X(CLJR) X(MDEC) X(ROQ) \
    X(INTERPLAY_VIDEO) X(XAN_WC3) X(XAN_WC4) X(RPZA) X(CINEPAK) X(WS_VQA) X(MSRLE) X(MSVIDEO1) X(IDCIN) \
    X(8BPS) X(SMC) X(FLIC) X(TRUEMOTION1) X(VMDVIDEO) X(MSZH) X(ZLIB) X(QTRLE) X(TSCC) X(ULTI) X(QDRAW) \
    X(VIXL) X(QPEG) X(PNG) X(PPM) X(PBM) X(PGM) X(PGMYUV) X(PAM) X(FFVHUFF) X(RV30) X(RV40) X(VC1) \
    X(WMV3) X(LOCO) X(WNV1) X(AASC) X(INDEO2) X(FRAPS) X(TRUEMOTION2) X(BMP) X(CSCD) X(MMVIDEO) X(ZMBV) \
    X(AVS) X(SMACKVIDEO) X(NUV) X(KMVC) X(FLASHSV) X(CAVS) X(JPEG2000) X(VMNC) X(VP5) X(VP6) X(VP6F) \
    X(TARGA) X(DSICINVIDEO) X(TIERTEXSEQVIDEO) X(TIFF) X(GIF) X(DXA) X(DNXHD) X(THP) X(SGI) X(C93) \
    X(BETHSOFTVID) X(PTX) X(TXD) X(VP6A) X(AMV) X(VB) X(PCX) X(SUNRAST) X(INDEO4) X(INDEO5) X(MIMIC) \
    X(RL2) X(ESCAPE124) X(DIRAC) X(BFI) X(CMV) X(MOTIONPIXELS) X(TGV) X(TGQ) X(TQI) X(AURA) X(AURA2) \
    X(V210X) X(TMV) X(V210) X(DPX) X(MAD) X(FRWU) X(FLASHSV2) X(CDGRAPHICS) X(R210) X(ANM) X(BINKVIDEO) \
    X(IFF_ILBM) A(IFF_BYTERUN1, IFF_ILBM) X(KGV1) X(YOP) X(VP8) X(PICTOR) X(ANSI) X(A64_MULTI) \
    X(A64_MULTI5) X(R10K) X(MXPEG) X(LAGARITH) X(PRORES) X(JV) X(DFA) X(WMV3IMAGE) X(VC1IMAGE) \
    X(UTVIDEO) X(BMV_VIDEO) X(VBLE) X(DXTORY) X(V410) X(XWD) X(CDXL) X(XBM) X(ZEROCODEC) X(MSS1) X(MSA1) \
    X(TSCC2) X(MTS2) X(CLLC) X(MSS2) X(VP9) X(AIC) D(ESCAPE130) D(G2M) D(WEBP) X(HNM4_VIDEO) D(HEVC) \
    X(FIC) X(ALIAS_PIX) D(BRENDER_PIX) D(PAF_VIDEO) D(EXR) D(VP7) D(SANM) D(SGIRLE) D(MVC1) D(MVC2) \
    X(HQX) X(TDSC) X(HQ_HQA) X(HAP) X(DDS) V(BRENDER_PIX, qz_fourcc('B', 'P', 'I', 'X')) \
    V(Y41P, qz_fourcc('Y', '4', '1', 'P')) \
    V(ESCAPE130, qz_fourcc('E', '1', '3', '0')) \
    V(EXR, qz_fourcc('0', 'E', 'X', 'R')) \
    V(AVRP, qz_fourcc('A', 'V', 'R', 'P')) \
    V(012V, qz_fourcc('0', '1', '2', 'V')) \
    V(G2M, qz_fourcc(0, 'G', '2', 'M')) \
    V(AVUI, qz_fourcc('A', 'V', 'U', 'I')) \
    V(AYUV, qz_fourcc('A', 'Y', 'U', 'V')) \
    V(TARGA_Y216, qz_fourcc('T', '2', '1', '6')) \
    V(V308, qz_fourcc('V', '3', '0', '8')) \
    V(V408, qz_fourcc('V', '4', '0', '8')) \
    V(YUV4, qz_fourcc('Y', 'U', 'V', '4')) \
    V(SANM, qz_fourcc('S', 'A', 'N', 'M')) \
    V(PAF_VIDEO, qz_fourcc('P', 'A', 'F', 'V')) \
    V(AVRN, qz_fourcc('A', 'V', 'R', 'n')) \
    V(CPIA, qz_fourcc('C', 'P', 'I', 'A')) \
    V(XFACE, qz_fourcc('X', 'F', 'A', 'C')) \
    V(SGIRLE, qz_fourcc('S', 'G', 'I', 'R')) \
    V(MVC1, qz_fourcc('M', 'V', 'C', '1')) \
    V(MVC2, qz_fourcc('M', 'V', 'C', '2')) \
    V(SNOW, qz_fourcc('S', 'N', 'O', 'W')) \
    V(WEBP, qz_fourcc('W', 'E', 'B', 'P')) \
    V(SMVJPEG, qz_fourcc('S', 'M', 'V', 'J')) \
    V(HEVC, qz_fourcc('H', '2', '6', '5')) \
    V(VP7, qz_fourcc('V', 'P', '7', '0')) \
    V(APNG, qz_fourcc('A', 'P', 'N', 'G')) \
    V(FIRST_AUDIO, 0x10000) \
    V(PCM_S16LE, 0x10000) \
    X(PCM_S16BE) X(PCM_U16LE) X(PCM_U16BE) X(PCM_S8) X(PCM_U8) X(PCM_MULAW) X(PCM_ALAW) X(PCM_S32LE) \
    X(PCM_S32BE) X(PCM_U32LE) X(PCM_U32BE) X(PCM_S24LE) X(PCM_S24BE) X(PCM_U24LE) X(PCM_U24BE) \
    X(PCM_S24DAUD) X(PCM_ZORK) X(PCM_S16LE_PLANAR) X(PCM_DVD) X(PCM_F32BE) X(PCM_F32LE) X(PCM_F64BE) \
    X(PCM_F64LE) X(PCM_BLURAY) X(PCM_LXF) X(S302M) X(PCM_S8_PLANAR) D(PCM_S24LE_PLANAR) \
    D(PCM_S32LE_PLANAR) D(PCM_S16BE_PLANAR) V(PCM_S24LE_PLANAR, qz_fourcc(24, 'P', 'S', 'P')) \
    V(PCM_S32LE_PLANAR, qz_fourcc(32, 'P', 'S', 'P')) \
    V(PCM_S16BE_PLANAR, qz_fourcc('P', 'S', 'P', 16)) \
    V(ADPCM_IMA_QT, 0x11000) \
    X(ADPCM_IMA_WAV) X(ADPCM_IMA_DK3) X(ADPCM_IMA_DK4) X(ADPCM_IMA_WS) X(ADPCM_IMA_SMJPEG) X(ADPCM_MS) \
    X(ADPCM_4XM) X(ADPCM_XA) X(ADPCM_ADX) X(ADPCM_EA) X(ADPCM_G726) X(ADPCM_CT) X(ADPCM_SWF) \
    X(ADPCM_YAMAHA) X(ADPCM_SBPRO_4) X(ADPCM_SBPRO_3) X(ADPCM_SBPRO_2) X(ADPCM_THP) X(ADPCM_IMA_AMV) \
    X(ADPCM_EA_R1) X(ADPCM_EA_R3) X(ADPCM_EA_R2) X(ADPCM_IMA_EA_SEAD) X(ADPCM_IMA_EA_EACS) \
    X(ADPCM_EA_XAS) X(ADPCM_EA_MAXIS_XA) X(ADPCM_IMA_ISS) X(ADPCM_G722) X(ADPCM_IMA_APC) D(ADPCM_VIMA) \
    V(ADPCM_VIMA, qz_fourcc('V', 'I', 'M', 'A')) \
    AV(VIMA, qz_fourcc('V', 'I', 'M', 'A'), ADPCM_VIMA) \
    V(ADPCM_AFC, qz_fourcc('A', 'F', 'C', ' ')) \
    V(ADPCM_IMA_OKI, qz_fourcc('O', 'K', 'I', ' ')) \
    V(ADPCM_DTK, qz_fourcc('D', 'T', 'K', ' ')) \
    V(ADPCM_IMA_RAD, qz_fourcc('R', 'A', 'D', ' ')) \
    V(ADPCM_G726LE, qz_fourcc('6', '2', '7', 'G')) \
    V(ADPCM_THP_LE, qz_fourcc('T', 'H', 'P', 'L')) \
    V(AMR_NB, 0x12000) \
    X(AMR_WB) V(RA_144, 0x13000) \
    X(RA_288) V(ROQ_DPCM, 0x14000) \
    X(INTERPLAY_DPCM) X(XAN_DPCM) X(SOL_DPCM) V(MP2, 0x15000) \
    X(MP3) X(AAC) X(AC3) X(DTS) X(VORBIS) X(DVAUDIO) X(WMAV1) X(WMAV2) X(MACE3) X(MACE6) X(VMDAUDIO) \
    X(FLAC) X(MP3ADU) X(MP3ON4) X(SHORTEN) X(ALAC) X(WESTWOOD_SND1) X(GSM) X(QDM2) X(COOK) X(TRUESPEECH) \
    X(TTA) X(SMACKAUDIO) X(QCELP) X(WAVPACK) X(DSICINAUDIO) X(IMC) X(MUSEPACK7) X(MLP) X(GSM_MS) \
    X(ATRAC3) N(VOXWARE) X(APE) X(NELLYMOSER) X(MUSEPACK8) X(SPEEX) X(WMAVOICE) X(WMAPRO) X(WMALOSSLESS) \
    X(ATRAC3P) X(EAC3) X(SIPR) X(MP1) X(TWINVQ) X(TRUEHD) X(MP4ALS) X(ATRAC1) X(BINKAUDIO_RDFT) \
    X(BINKAUDIO_DCT) X(AAC_LATM) X(QDMC) X(CELT) X(G723_1) X(G729) X(8SVX_EXP) X(8SVX_FIB) X(BMV_AUDIO) \
    X(RALF) X(IAC) X(ILBC) D(OPUS) X(COMFORT_NOISE) D(TAK) X(METASOUND) D(PAF_AUDIO) X(ON2AVC) X(DSS_SP) \
    V(FFWAVESYNTH, qz_fourcc('F', 'F', 'W', 'S')) \
    V(SONIC, qz_fourcc('S', 'O', 'N', 'C')) \
    V(SONIC_LS, qz_fourcc('S', 'O', 'N', 'L')) \
    V(PAF_AUDIO, qz_fourcc('P', 'A', 'F', 'A')) \
    V(OPUS, qz_fourcc('O', 'P', 'U', 'S')) \
    V(TAK, qz_fourcc('t', 'B', 'a', 'K')) \
    V(EVRC, qz_fourcc('s', 'e', 'v', 'c')) \
    V(SMV, qz_fourcc('s', 's', 'm', 'v')) \
    V(DSD_LSBF, qz_fourcc('D', 'S', 'D', 'L')) \
    V(DSD_MSBF, qz_fourcc('D', 'S', 'D', 'M')) \
    V(DSD_LSBF_PLANAR, qz_fourcc('D', 'S', 'D', '1')) \
    V(DSD_MSBF_PLANAR, qz_fourcc('D', 'S', 'D', '8')) \
    V(4GV, qz_fourcc('s', '4', 'g', 'v')) \
    V(FIRST_SUBTITLE, 0x17000) \
    V(DVD_SUBTITLE, 0x17000) \
    X(DVB_SUBTITLE) X(TEXT) X(XSUB) X(SSA) X(MOV_TEXT) X(HDMV_PGS_SUBTITLE) X(DVB_TELETEXT) X(SRT) \
    V(MICRODVD, qz_fourcc('m', 'D', 'V', 'D')) \
    V(EIA_608, qz_fourcc('c', '6', '0', '8')) \
    V(JACOSUB, qz_fourcc('J', 'S', 'U', 'B')) \
    V(SAMI, qz_fourcc('S', 'A', 'M', 'I')) \
    V(REALTEXT, qz_fourcc('R', 'T', 'X', 'T')) \
    V(STL, qz_fourcc('S', 'p', 'T', 'L')) \
    V(SUBVIEWER1, qz_fourcc('S', 'b', 'V', '1')) \
    V(SUBVIEWER, qz_fourcc('S', 'u', 'b', 'V')) \
    V(SUBRIP, qz_fourcc('S', 'R', 'i', 'p')) \
    V(WEBVTT, qz_fourcc('W', 'V', 'T', 'T')) \
    V(MPL2, qz_fourcc('M', 'P', 'L', '2')) \
    V(VPLAYER, qz_fourcc('V', 'P', 'l', 'r')) \
    V(PJS, qz_fourcc('P', 'h', 'J', 'S')) \
    V(ASS, qz_fourcc('A', 'S', 'S', ' ')) \
    V(HDMV_TEXT_SUBTITLE, qz_fourcc('B', 'D', 'T', 'X')) \
    V(FIRST_UNKNOWN, 0x18000) \
    V(TTF, 0x18000) \
    V(BINTEXT, qz_fourcc('B', 'T', 'X', 'T')) \
    V(XBIN, qz_fourcc('X', 'B', 'I', 'N')) \
    V(IDF, qz_fourcc(0, 'I', 'D', 'F')) \
    V(OTF, qz_fourcc(0, 'O', 'T', 'F')) \
    V(SMPTE_KLV, qz_fourcc('K', 'L', 'V', 'A')) \
    V(DVD_NAV, qz_fourcc('D', 'N', 'A', 'V')) \
    V(TIMED_ID3, qz_fourcc('T', 'I', 'D', '3')) \
    V(BIN_DATA, qz_fourcc('D', 'A', 'T', 'A')) \
    V(PROBE, 0x19000) \
    V(MPEG2TS, 0x20000) \
    V(MPEG4SYSTEMS, 0x20001) \
    V(FFMETADATA, 0x21000)

// quarlo::CodecId members in order; each names the library codec of the same
// name. QD is for names that start with a digit (the member gets a leading
// underscore), QV gives a member an explicit value (the numbering skips 3, 283
// and 335).
#define QZ_QUARLO_CODEC_IDS(Q, QD, QV) \
    Q(NONE) Q(MPEG1VIDEO) Q(MPEG2VIDEO) QV(H261, 4) Q(H263) Q(RV10) Q(RV20) Q(MJPEG) Q(MJPEGB) Q(LJPEG) \
    Q(SP5X) Q(JPEGLS) Q(MPEG4) Q(RAWVIDEO) Q(MSMPEG4V1) Q(MSMPEG4V2) Q(MSMPEG4V3) Q(WMV1) Q(WMV2) \
    Q(H263P) Q(H263I) Q(FLV1) Q(SVQ1) Q(SVQ3) Q(DVVIDEO) Q(HUFFYUV) Q(CYUV) Q(H264) Q(INDEO3) Q(VP3) \
    Q(THEORA) Q(ASV1) Q(ASV2) Q(FFV1) QD(4XM) Q(VCR1) Q(CLJR) Q(MDEC) Q(ROQ) Q(INTERPLAY_VIDEO) \
    Q(XAN_WC3) Q(XAN_WC4) Q(RPZA) Q(CINEPAK) Q(WS_VQA) Q(MSRLE) Q(MSVIDEO1) Q(IDCIN) QD(8BPS) Q(SMC) \
    Q(FLIC) Q(TRUEMOTION1) Q(VMDVIDEO) Q(MSZH) Q(ZLIB) Q(QTRLE) Q(TSCC) Q(ULTI) Q(QDRAW) Q(VIXL) Q(QPEG) \
    Q(PNG) Q(PPM) Q(PBM) Q(PGM) Q(PGMYUV) Q(PAM) Q(FFVHUFF) Q(RV30) Q(RV40) Q(VC1) Q(WMV3) Q(LOCO) \
    Q(WNV1) Q(AASC) Q(INDEO2) Q(FRAPS) Q(TRUEMOTION2) Q(BMP) Q(CSCD) Q(MMVIDEO) Q(ZMBV) Q(AVS) \
    Q(SMACKVIDEO) Q(NUV) Q(KMVC) Q(FLASHSV) Q(CAVS) Q(JPEG2000) Q(VMNC) Q(VP5) Q(VP6) Q(VP6F) Q(TARGA) \
    Q(DSICINVIDEO) Q(TIERTEXSEQVIDEO) Q(TIFF) Q(GIF) Q(DXA) Q(DNXHD) Q(THP) Q(SGI) Q(C93) Q(BETHSOFTVID) \
    Q(PTX) Q(TXD) Q(VP6A) Q(AMV) Q(VB) Q(PCX) Q(SUNRAST) Q(INDEO4) Q(INDEO5) Q(MIMIC) Q(RL2) \
    Q(ESCAPE124) Q(DIRAC) Q(BFI) Q(CMV) Q(MOTIONPIXELS) Q(TGV) Q(TGQ) Q(TQI) Q(AURA) Q(AURA2) Q(V210X) \
    Q(TMV) Q(V210) Q(DPX) Q(MAD) Q(FRWU) Q(FLASHSV2) Q(CDGRAPHICS) Q(R210) Q(ANM) Q(BINKVIDEO) \
    Q(IFF_ILBM) Q(KGV1) Q(YOP) Q(VP8) Q(PICTOR) Q(ANSI) Q(A64_MULTI) Q(A64_MULTI5) Q(R10K) Q(MXPEG) \
    Q(LAGARITH) Q(PRORES) Q(JV) Q(DFA) Q(WMV3IMAGE) Q(VC1IMAGE) Q(UTVIDEO) Q(BMV_VIDEO) Q(VBLE) \
    Q(DXTORY) Q(V410) Q(XWD) Q(CDXL) Q(XBM) Q(ZEROCODEC) Q(MSS1) Q(MSA1) Q(TSCC2) Q(MTS2) Q(CLLC) \
    Q(MSS2) Q(VP9) Q(AIC) Q(ESCAPE130) Q(G2M) Q(WEBP) Q(HNM4_VIDEO) Q(HEVC) Q(FIC) Q(ALIAS_PIX) \
    Q(BRENDER_PIX) Q(PAF_VIDEO) Q(EXR) Q(VP7) Q(SANM) Q(SGIRLE) Q(MVC1) Q(MVC2) Q(HQX) Q(TDSC) Q(HQ_HQA) \
    Q(HAP) Q(DDS) Q(DXV) Q(SCREENPRESSO) Q(RSCC) Q(Y41P) Q(AVRP) QD(012V) Q(AVUI) Q(AYUV) Q(TARGA_Y216) \
    Q(V308) Q(V408) Q(YUV4) Q(AVRN) Q(CPIA) Q(XFACE) Q(SNOW) Q(SMVJPEG) Q(APNG) Q(DAALA) Q(CFHD) \
    Q(TRUEMOTION2RT) Q(M101) Q(MAGICYUV) Q(SHEERVIDEO) Q(YLC) Q(PSD) Q(PIXLET) Q(PCM_S16LE) Q(PCM_S16BE) \
    Q(PCM_U16LE) Q(PCM_U16BE) Q(PCM_S8) Q(PCM_U8) Q(PCM_MULAW) Q(PCM_ALAW) Q(PCM_S32LE) Q(PCM_S32BE) \
    Q(PCM_U32LE) Q(PCM_U32BE) Q(PCM_S24LE) Q(PCM_S24BE) Q(PCM_U24LE) Q(PCM_U24BE) Q(PCM_S24DAUD) \
    Q(PCM_ZORK) Q(PCM_S16LE_PLANAR) Q(PCM_DVD) Q(PCM_F32BE) Q(PCM_F32LE) Q(PCM_F64BE) Q(PCM_F64LE) \
    Q(PCM_BLURAY) Q(PCM_LXF) Q(S302M) Q(PCM_S8_PLANAR) Q(PCM_S24LE_PLANAR) Q(PCM_S32LE_PLANAR) \
    Q(PCM_S16BE_PLANAR) Q(PCM_S64LE) Q(PCM_S64BE) Q(PCM_F16LE) Q(PCM_F24LE) Q(ADPCM_IMA_QT) \
    Q(ADPCM_IMA_WAV) Q(ADPCM_IMA_DK3) Q(ADPCM_IMA_DK4) Q(ADPCM_IMA_WS) Q(ADPCM_IMA_SMJPEG) Q(ADPCM_MS) \
    Q(ADPCM_4XM) Q(ADPCM_XA) Q(ADPCM_ADX) Q(ADPCM_EA) Q(ADPCM_G726) Q(ADPCM_CT) Q(ADPCM_SWF) \
    Q(ADPCM_YAMAHA) Q(ADPCM_SBPRO_4) Q(ADPCM_SBPRO_3) Q(ADPCM_SBPRO_2) Q(ADPCM_THP) Q(ADPCM_IMA_AMV) \
    Q(ADPCM_EA_R1) Q(ADPCM_EA_R3) Q(ADPCM_EA_R2) Q(ADPCM_IMA_EA_SEAD) Q(ADPCM_IMA_EA_EACS) \
    Q(ADPCM_EA_XAS) Q(ADPCM_EA_MAXIS_XA) Q(ADPCM_IMA_ISS) Q(ADPCM_G722) Q(ADPCM_IMA_APC) Q(ADPCM_VIMA) \
    QV(ADPCM_AFC, 284) Q(ADPCM_IMA_OKI) Q(ADPCM_DTK) Q(ADPCM_IMA_RAD) Q(ADPCM_G726LE) Q(ADPCM_THP_LE) \
    Q(ADPCM_PSX) Q(ADPCM_AICA) Q(ADPCM_IMA_DAT4) Q(ADPCM_MTAF) Q(AMR_NB) Q(AMR_WB) Q(RA_144) Q(RA_288) \
    Q(ROQ_DPCM) Q(INTERPLAY_DPCM) Q(XAN_DPCM) Q(SOL_DPCM) Q(SDX2_DPCM) Q(MP2) Q(MP3) Q(AAC) Q(AC3) \
    Q(DTS) Q(VORBIS) Q(DVAUDIO) Q(WMAV1) Q(WMAV2) Q(MACE3) Q(MACE6) Q(VMDAUDIO) Q(FLAC) Q(MP3ADU) \
    Q(MP3ON4) Q(SHORTEN) Q(ALAC) Q(WESTWOOD_SND1) Q(GSM) Q(QDM2) Q(COOK) Q(TRUESPEECH) Q(TTA) \
    Q(SMACKAUDIO) Q(QCELP) Q(WAVPACK) Q(DSICINAUDIO) Q(IMC) Q(MUSEPACK7) Q(MLP) Q(GSM_MS) Q(ATRAC3) \
    QV(APE, 336) Q(NELLYMOSER) Q(MUSEPACK8) Q(SPEEX) Q(WMAVOICE) Q(WMAPRO) Q(WMALOSSLESS) Q(ATRAC3P) \
    Q(EAC3) Q(SIPR) Q(MP1) Q(TWINVQ) Q(TRUEHD) Q(MP4ALS) Q(ATRAC1) Q(BINKAUDIO_RDFT) Q(BINKAUDIO_DCT) \
    Q(AAC_LATM) Q(QDMC) Q(CELT) Q(G723_1) Q(G729) QD(8SVX_EXP) QD(8SVX_FIB) Q(BMV_AUDIO) Q(RALF) Q(IAC) \
    Q(ILBC) Q(OPUS) Q(COMFORT_NOISE) Q(TAK) Q(METASOUND) Q(PAF_AUDIO) Q(ON2AVC) Q(DSS_SP) Q(FFWAVESYNTH) \
    Q(SONIC) Q(SONIC_LS) Q(EVRC) Q(SMV) Q(DSD_LSBF) Q(DSD_MSBF) Q(DSD_LSBF_PLANAR) Q(DSD_MSBF_PLANAR) \
    QD(4GV) Q(INTERPLAY_ACM) Q(XMA1) Q(XMA2) Q(DST) Q(DVD_SUBTITLE) Q(DVB_SUBTITLE) Q(TEXT) Q(XSUB) \
    Q(SSA) Q(MOV_TEXT) Q(HDMV_PGS_SUBTITLE) Q(DVB_TELETEXT) Q(SRT) Q(MICRODVD) Q(EIA_608) Q(JACOSUB) \
    Q(SAMI) Q(REALTEXT) Q(STL) Q(SUBVIEWER1) Q(SUBVIEWER) Q(SUBRIP) Q(WEBVTT) Q(MPL2) Q(VPLAYER) Q(PJS) \
    Q(ASS) Q(HDMV_TEXT_SUBTITLE) Q(TTF) Q(SCTE_35) Q(BINTEXT) Q(XBIN) Q(IDF) Q(OTF) Q(SMPTE_KLV) \
    Q(DVD_NAV) Q(TIMED_ID3) Q(BIN_DATA) Q(PROBE) Q(MPEG2TS) Q(MPEG4SYSTEMS) Q(FFMETADATA) \
    Q(WRAPPED_AVFRAME)

namespace ffmpeg281 {

// FFmpeg's headers define AV_CODEC_ID_IFF_BYTERUN1 as a macro for
// AV_CODEC_ID_IFF_ILBM; 2.8.1 had it as a member of its own (138). Outside this
// header the name still expands to the macro, so name that member by value.
#pragma push_macro("AV_CODEC_ID_IFF_BYTERUN1")
#undef AV_CODEC_ID_IFF_BYTERUN1

#define QZ_281_ENUM_X(n) AV_CODEC_ID_##n,
#define QZ_281_ENUM_D(n) AV_CODEC_ID_##n##_DEPRECATED,
#define QZ_281_ENUM_A(n, lib) AV_CODEC_ID_##n,
#define QZ_281_ENUM_V(n, v) AV_CODEC_ID_##n = v,
#define QZ_281_ENUM_AV(n, v, lib) AV_CODEC_ID_##n = v,
enum AVCodecID : int32_t {
    QZ_FFMPEG281_CODEC_IDS(QZ_281_ENUM_X, QZ_281_ENUM_D, QZ_281_ENUM_X, QZ_281_ENUM_A, QZ_281_ENUM_V, QZ_281_ENUM_AV)
};
#undef QZ_281_ENUM_X
#undef QZ_281_ENUM_D
#undef QZ_281_ENUM_A
#undef QZ_281_ENUM_V
#undef QZ_281_ENUM_AV

#pragma pop_macro("AV_CODEC_ID_IFF_BYTERUN1")

}  // namespace ffmpeg281

namespace quarlo {

#define QZ_QUARLO_ENUM_Q(n) n,
#define QZ_QUARLO_ENUM_QD(n) _##n,
#define QZ_QUARLO_ENUM_QV(n, v) n = v,
enum class CodecId : int32_t {
    NO_CODEC = -1,
    QZ_QUARLO_CODEC_IDS(QZ_QUARLO_ENUM_Q, QZ_QUARLO_ENUM_QD, QZ_QUARLO_ENUM_QV)
};
#undef QZ_QUARLO_ENUM_Q
#undef QZ_QUARLO_ENUM_QD
#undef QZ_QUARLO_ENUM_QV

}  // namespace quarlo

// FFmpeg 2.8.1 values <-> library ids. Built once; read only afterwards.
// Keys and values are held as plain integers: the library's enumeration has
// no member for -1.
class MapFFmpeg281ToAVCodecID {
public:
    MapFFmpeg281ToAVCodecID();

    // A missing key is logged and thrown as std::runtime_error.
    AVCodecID to_avcodec(ffmpeg281::AVCodecID id) const;
    ffmpeg281::AVCodecID to_ffmpeg281(AVCodecID id) const;

    std::map<int32_t, int32_t> const& reverse_table() const { return to_ffmpeg281_; }
    std::map<int32_t, int32_t> const& forward_table() const { return to_avcodec_; }

private:
    std::map<int32_t, int32_t> to_ffmpeg281_;  // library id -> 2.8.1 value
    std::map<int32_t, int32_t> to_avcodec_;    // 2.8.1 value -> library id
};

// quarlo::CodecId <-> library ids, one to one; -1 pairs with -1.
class MapAvcodecToQuarlo {
public:
    MapAvcodecToQuarlo();

    // A missing key is logged and thrown as std::runtime_error.
    quarlo::CodecId to_quarlo(AVCodecID id) const;
    AVCodecID to_avcodec(quarlo::CodecId id) const;

    std::map<int32_t, int32_t> const& to_quarlo_table() const { return to_quarlo_; }
    std::map<int32_t, int32_t> const& to_avcodec_table() const { return to_avcodec_; }

private:
    std::map<int32_t, int32_t> to_quarlo_;   // library id -> quarlo::CodecId
    std::map<int32_t, int32_t> to_avcodec_;  // quarlo::CodecId -> library id
};

// Through the process-wide maps, built on first use. An unknown key throws
// std::runtime_error (not Error).
AVCodecID ffmpeg281_to_avcodec(ffmpeg281::AVCodecID id);
ffmpeg281::AVCodecID avcodec_to_ffmpeg281(AVCodecID id);
AVCodecID quarlo_to_avcodec(quarlo::CodecId id);
quarlo::CodecId avcodec_to_quarlo(AVCodecID id);

extern "C" {
// Legacy codec numbering (streams before version 3) to a library id; any
// other input is a hard failure (Error "Unable to translate codec ID %d").
int OldCodecIDToNew(int id);
}
