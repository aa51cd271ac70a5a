"""French words with their pronunciation (IPA, nasal vowels with U+0303, r as
ʁ, g as ɡ U+0261), for the aligner's benchmark and for training-data work.

About five hundred words are written out by hand (function words, numbers,
nouns, adjectives, adverbs, irregular verb forms). The rest are combined
honestly: the regular plural in -s of nouns and adjectives whose plural sounds
like the singular, and the forms of about a hundred regular -er verbs whose stem
keeps its spelling and its sound through the whole conjugation (no c/g stems, no
e/é alternation, no vowel-final stems, no consonant + l/r stems, whose -ions
forms insert a /ij/). The schwa of the future and the conditional is kept after
two consonants and dropped after a vowel and one consonant (parlerai /paʁləʁe/,
aimerai /ɛmʁe/), and always kept before /j/ (aimerions /ɛməʁjɔ̃/).

Run as a script to write mots_fr.tsv beside this file (spelling, tab, IPA).
"""

from pathlib import Path

T = "\u0303"
A_N, E_N, O_N, OE_N = "ɑ" + T, "ɛ" + T, "ɔ" + T, "œ" + T


def _ipa(s):
    # The word lists below write nasal vowels as A~, E~, O~, U~ for legibility.
    return (s.replace("A~", A_N).replace("E~", E_N).replace("O~", O_N).replace("U~", OE_N)
            .replace("g", "ɡ"))


FUNCTION_WORDS = """
le lə|la la|les le|un U~|une yn|des de|du dy|au o|aux o|et e|ou u|où u|mais mɛ|donc dO~k
or ɔʁ|ni ni|car kaʁ|de də|à a|en A~|dans dA~|sur syʁ|sous su|avec avɛk|sans sA~|pour puʁ
par paʁ|chez ʃe|vers vɛʁ|entre A~tʁ|contre kO~tʁ|depuis dəpɥi|pendant pA~dA~|avant avA~
après apʁɛ|je ʒə|tu ty|il il|elle ɛl|nous nu|vous vu|ils il|elles ɛl|on O~|me mə|te tə
se sə|lui lɥi|leur lœʁ|eux ø|moi mwa|toi twa|soi swa|ce sə|cet sɛt|cette sɛt|ces se
mon mO~|ton tO~|son sO~|ma ma|ta ta|sa sa|mes me|tes te|ses se|notre nɔtʁ|votre vɔtʁ
nos no|vos vo|qui ki|que kə|quoi kwa|dont dO~|quand kA~|comment kɔmA~|pourquoi puʁkwa
combien kO~bjE~|si si|oui wi|non nO~|ne nə|pas pa|plus ply|moins mwE~|très tʁɛ|trop tʁo
bien bjE~|mal mal|beaucoup boku|peu pø|assez ase|toujours tuʒuʁ|jamais ʒamɛ|souvent suvA~
parfois paʁfwa|déjà deʒa|encore A~kɔʁ|aussi osi|ici isi|là la|hier jɛʁ|demain dəmE~
aujourd'hui oʒuʁdɥi|maintenant mE~tnA~|tard taʁ|tôt to|vite vit|ensemble A~sA~bl
dehors dəɔʁ|dedans dədA~|partout paʁtu|rien ʁjE~|tout tu|tous tu|toute tut|toutes tut
chaque ʃak|quelque kɛlk|autre otʁ|même mɛm|tel tɛl|monsieur məsjø|madame madam
"""

NUMBERS = """
deux dø|trois tʁwa|quatre katʁ|cinq sE~k|six sis|sept sɛt|huit ɥit|neuf nœf|dix dis
onze O~z|douze duz|treize tʁɛz|quatorze katɔʁz|quinze kE~z|seize sɛz|vingt vE~
trente tʁA~t|quarante kaʁA~t|cinquante sE~kA~t|soixante swasA~t|cent sA~|mille mil
premier pʁəmje|second səgO~|dernier dɛʁnje
"""

# Nouns: those marked with * take a plural in -s that sounds like the singular.
NOUNS = """
maison* mɛzO~|chat* ʃa|chien* ʃjE~|homme* ɔm|femme* fam|enfant* A~fA~|garçon* gaʁsO~
fille* fij|père* pɛʁ|mère* mɛʁ|frère* fʁɛʁ|sœur* sœʁ|oncle* O~kl|tante* tA~t|ami* ami
amie* ami|voisin* vwazE~|famille* famij|école* ekɔl|livre* livʁ|table* tabl|chaise* ʃɛz
porte* pɔʁt|fenêtre* fənɛtʁ|mur* myʁ|toit* twa|jardin* ʒaʁdE~|arbre* aʁbʁ|fleur* flœʁ
herbe* ɛʁb|soleil* sɔlɛj|lune* lyn|étoile* etwal|ciel sjɛl|nuage* nɥaʒ|pluie* plɥi
neige* nɛʒ|vent* vA~|mer* mɛʁ|plage* plaʒ|montagne* mO~taɲ|rivière* ʁivjɛʁ|lac* lak
forêt* fɔʁɛ|ville* vil|village* vilaʒ|rue* ʁy|route* ʁut|voiture* vwatyʁ|train* tʁE~
avion* avjO~|bateau bato|bateaux bato|vélo* velo|gare* gaʁ|pain* pE~|eau o|eaux o
vin* vE~|lait* lɛ|café* kafe|thé* te|sucre* sykʁ|sel* sɛl|beurre* bœʁ|fromage* fʁɔmaʒ
viande* vjA~d|poisson* pwasO~|œuf œf|pomme* pɔm|poire* pwaʁ|orange* ɔʁA~ʒ|citron* sitʁO~
fraise* fʁɛz|tomate* tɔmat|carotte* kaʁɔt|salade* salad|soupe* sup|gâteau gato
gâteaux gato|chocolat* ʃɔkɔla|repas ʁəpa|main* mE~|pied* pje|tête* tɛt|bras bʁa
jambe* ʒA~b|œil œj|yeux jø|nez ne|bouche* buʃ|dent* dA~|oreille* ɔʁɛj|cheveu ʃəvø
cheveux ʃəvø|cœur* kœʁ|corps kɔʁ|dos do|genou ʒənu|genoux ʒənu|temps tA~|jour* ʒuʁ
nuit* nɥi|matin* matE~|soir* swaʁ|semaine* səmɛn|mois mwa|an* A~|année* ane|heure* œʁ
minute* minyt|seconde* səgO~d|hiver* ivɛʁ|printemps pʁE~tA~|été* ete|automne* otɔn
lundi* lU~di|mardi* maʁdi|mercredi* mɛʁkʁədi|jeudi* ʒødi|vendredi* vA~dʁədi
samedi* samdi|dimanche* dimA~ʃ|travail tʁavaj|argent aʁʒA~|prix pʁi|chose* ʃoz|mot* mo
phrase* fʁaz|langue* lA~g|question* kɛstjO~|réponse* ʁepO~s|histoire* istwaʁ
musique* myzik|chanson* ʃA~sO~|film* film|photo* fɔto|jeu ʒø|jeux ʒø|sport* spɔʁ
ballon* balO~|cheval ʃəval|chevaux ʃəvo|oiseau wazo|oiseaux wazo|poule* pul|vache* vaʃ
mouton* mutO~|cochon* kɔʃO~|lapin* lapE~|souris suʁi|loup* lu|renard* ʁənaʁ|ours uʁs
lion* ljO~|tigre* tigʁ|éléphant* elefA~|singe* sE~ʒ|serpent* sɛʁpA~|papillon* papijO~
abeille* abɛj|bureau byʁo|bureaux byʁo|lit* li|lampe* lA~p|clé* kle|téléphone* telefɔn
ordinateur* ɔʁdinatœʁ|stylo* stilo|papier* papje|lettre* lɛtʁ|journal ʒuʁnal
journaux ʒuʁno|magasin* magazE~|marché* maʁʃe|banque* bA~k|hôpital ɔpital|médecin* medsE~
église* egliz|château ʃato|châteaux ʃato|pont* pO~|place* plas|pays pei|monde* mO~d
roi* ʁwa|reine* ʁɛn|prince* pʁE~s|guerre* gɛʁ|paix pɛ|loi* lwa|droit* dʁwa|vie* vi
mort* mɔʁ|amour* amuʁ|joie* ʒwa|peur* pœʁ|idée* ide|raison* ʁɛzO~|exemple* ɛgzA~pl
accident* aksidA~|taxi* taksi|pharmacie* faʁmasi|nation* nasjO~|fils fis|doigt* dwa
poids pwa|voix vwa|noix nwa|bois bwa|fois fwa|croix kʁwa|choix ʃwa|moyen* mwajE~
voyage* vwajaʒ|royaume* ʁwajom|crayon* kʁɛjO~|rayon* ʁɛjO~|paille* paj|bouteille* butɛj
feuille* fœj|grenouille* gʁənuj|fauteuil* fotœj|orteil* ɔʁtɛj|sommeil sɔmɛj
conseil* kO~sɛj|genre* ʒA~ʁ|gens ʒA~|ange* A~ʒ|agneau aɲo|champignon* ʃA~piɲO~
oignon* ɔɲO~|campagne* kA~paɲ|parking* paʁkiŋ|camping* kA~piŋ|rendez-vous ʁA~devu
arc-en-ciel aʁkA~sjɛl|grand-mère gʁA~mɛʁ|grand-père gʁA~pɛʁ|chou-fleur ʃuflœʁ
porte-monnaie pɔʁtmɔnɛ|après-midi apʁɛmidi|gymnase* ʒimnaz|rythme* ʁitm|hibou ibu
haricot* aʁiko|héros eʁo|huile* ɥil|hache* aʃ|automobile* otɔmɔbil|aiguille* egɥij
"""

# Adjectives: * as for nouns.
ADJECTIVES = """
grand* gʁA~|grande* gʁA~d|petit* pəti|petite* pətit|bon* bO~|bonne* bɔn|mauvais movɛ
mauvaise* movɛz|beau bo|beaux bo|belle* bɛl|joli* ʒɔli|jolie* ʒɔli|nouvelle* nuvɛl
vieux vjø|vieille* vjɛj|jeune* ʒœn|haut* o|haute* ot|bas ba|basse* bas|long* lO~
longue* lO~g|court* kuʁ|courte* kuʁt|gros gʁo|grosse* gʁos|chaud* ʃo|chaude* ʃod
froid* fʁwa|froide* fʁwad|blanc* blA~|blanche* blA~ʃ|noir* nwaʁ|noire* nwaʁ|rouge* ʁuʒ
vert* vɛʁ|verte* vɛʁt|bleu* blø|jaune* ʒon|gris gʁi|grise* gʁiz|rose* ʁoz|brun* bʁU~
heureux œʁø|heureuse* œʁøz|triste* tʁist|facile* fasil|difficile* difisil|rapide* ʁapid
lent* lA~|lente* lA~t|fort* fɔʁ|forte* fɔʁt|faible* fɛbl|riche* ʁiʃ|pauvre* povʁ
propre* pʁɔpʁ|sale* sal|plein* plE~|pleine* plɛn|vide* vid|libre* libʁ|seul* sœl
seule* sœl|sûr* syʁ|vrai* vʁɛ|faux fo|fausse* fos|doux du|douce* dus|gentil ʒA~ti
gentille* ʒA~tij|content* kO~tA~|contente* kO~tA~t|français fʁA~sɛ|française* fʁA~sɛz
anglais A~glɛ|important* E~pɔʁtA~|intéressant* E~teʁɛsA~|lentement lA~tmA~
rapidement ʁapidmA~|doucement dusmA~|seulement sœlmA~|vraiment vʁɛmA~
simplement sE~pləmA~|facilement fasilmA~
"""

PLACES = """
Paris paʁi|Lyon ljO~|Marseille maʁsɛj|Bordeaux bɔʁdo|Nantes nA~t|Lille lil|France fʁA~s
Europe øʁɔp|Toulouse tuluz|Nice nis|Bretagne bʁətaɲ|Provence pʁɔvA~s
"""

IRREGULAR_VERBS = """
être ɛtʁ|suis sɥi|es ɛ|est ɛ|sommes sɔm|êtes ɛt|sont sO~|étais etɛ|était etɛ|avoir avwaʁ
ai e|as a|a a|avons avO~|avez ave|ont O~|avait avɛ|eu y|aller ale|vais vɛ|vas va|va va
allons alO~|allez ale|vont vO~|faire fɛʁ|fais fɛ|fait fɛ|faisons fəzO~|faites fɛt
font fO~|dire diʁ|dis di|dit di|disons dizO~|dites dit|disent diz|voir vwaʁ|vois vwa
voit vwa|voyons vwajO~|voyez vwaje|voient vwa|vu vy|pouvoir puvwaʁ|peux pø|peut pø
pouvons puvO~|pouvez puve|peuvent pœv|vouloir vulwaʁ|veux vø|veut vø|voulons vulO~
voulez vule|veulent vœl|savoir savwaʁ|sais sɛ|sait sɛ|savons savO~|savez save
savent sav|venir vəniʁ|viens vjE~|vient vjE~|venons vənO~|venez vəne|viennent vjɛn
prendre pʁA~dʁ|prends pʁA~|prend pʁA~|prenons pʁənO~|prenez pʁəne|prennent pʁɛn
mettre mɛtʁ|mets mɛ|met mɛ|mettons mɛtO~|partir paʁtiʁ|pars paʁ|part paʁ|sortir sɔʁtiʁ
dormir dɔʁmiʁ|dors dɔʁ|dort dɔʁ|finir finiʁ|finis fini|finit fini|finissons finisO~
choisir ʃwaziʁ|choisis ʃwazi|lire liʁ|lis li|écrire ekʁiʁ|écris ekʁi|écrit ekʁi
boire bwaʁ|boit bwa|buvons byvO~|manger mA~ʒe|mange mA~ʒ|mangeons mA~ʒO~
commencer kɔmA~se|commence kɔmA~s|commençons kɔmA~sO~|acheter aʃte|achète aʃɛt
appeler aple|appelle apɛl|jeter ʒəte|jette ʒɛt|payer peje|paie pɛ|essayer eseje
envoyer A~vwaje|envoie A~vwa|connaître kɔnɛtʁ|connais kɔnɛ|naître nɛtʁ|croire kʁwaʁ
crois kʁwa|devoir dəvwaʁ|dois dwa|doit dwa|falloir falwaʁ|faut fo|pleuvoir pløvwaʁ
pleut plø
"""

# Regular -er verbs: spelling of the stem, IPA of the stem.
ER_STEMS = """
parl paʁl|aim ɛm|chant ʃA~t|dans dA~s|donn dɔn|écout ekut|regard ʁəgaʁd|trouv tʁuv
pens pA~s|port pɔʁt|mont mO~t|tomb tO~b|rest ʁɛst|arriv aʁiv|habit abit|ferm fɛʁm
form fɔʁm|gard gaʁd|dîn din|déjeun deʒœn|fum fym|coup kup|cach kaʃ|march maʁʃ
tourn tuʁn|pass pas|cass kas|laiss lɛs|press pʁɛs|visit vizit|invit E~vit
explor ɛksplɔʁ|imagin imaʒin|termin tɛʁmin|dessin desin|gagn gaɲ|soign swaɲ
saign sɛɲ|accept aksɛpt|adapt adapt|ajout aʒut|allum alym|amus amyz|annul anyl
apport apɔʁt|arrêt aʁɛt|attach ataʃ|attaqu atak|baiss bɛs|bavard bavaʁd|bross bʁɔs
brûl bʁyl|calcul kalkyl|chass ʃas|cherch ʃɛʁʃ|coll kɔl|command kɔmA~d|compt kO~t
consult kO~sylt|coût kut|critiqu kʁitik|cultiv kyltiv|décid desid|demand dəmA~d
dépens depA~s|désir deziʁ|détest detɛst|devin dəvin|discut diskyt|douch duʃ
emprunt A~pʁU~t|enseign A~sɛɲ|étonn etɔn|évit evit|expliqu ɛksplik|exist ɛgzist
fix fiks|frapp fʁap|gliss glis|goût gut|grimp gʁE~p|hésit ezit|import E~pɔʁt
indiqu E~dik|insist E~sist|intéress E~teʁɛs|lav lav|limit limit|mérit meʁit
mesur məzyʁ|not nɔt|occup ɔkyp|pardonn paʁdɔn|pêch pɛʃ|persuad pɛʁsɥad|pos poz
pratiqu pʁatik|prépar pʁepaʁ|présent pʁezA~t|profit pʁɔfit|propos pʁɔpoz
protest pʁɔtɛst|quitt kit|racont ʁakO~t|rat ʁat|recommand ʁəkɔmA~d|refus ʁəfyz
remarqu ʁəmaʁk|répar ʁepaʁ|respect ʁɛspɛkt|retourn ʁətuʁn|rêv ʁɛv|rigol ʁigɔl
saut sot|sauv sov|sign siɲ|sonn sɔn|souhait swɛt|stationn stasjɔn|supprim sypʁim
tard taʁd|téléphon telefɔn|tir tiʁ|touch tuʃ|tromp tʁO~p|us yz|vol vɔl|vot vɔt
zapp zap|habill abij|chatouill ʃatuj|réveill ʁevɛj
"""

# Endings of the regular -er conjugation: spelling, IPA; "(ə)" marks the schwa
# of the future and the conditional.
ER_ENDINGS = [
    ("er", "e"), ("e", ""), ("es", ""), ("ent", ""), ("ons", O_N), ("ez", "e"),
    ("é", "e"), ("ée", "e"), ("és", "e"), ("ées", "e"),
    ("ais", "ɛ"), ("ait", "ɛ"), ("aient", "ɛ"), ("ions", "j" + O_N), ("iez", "je"),
    ("ant", A_N),
    ("erai", "(ə)ʁe"), ("eras", "(ə)ʁa"), ("era", "(ə)ʁa"), ("erons", "(ə)ʁ" + O_N),
    ("erez", "(ə)ʁe"), ("eront", "(ə)ʁ" + O_N), ("erais", "(ə)ʁɛ"), ("erait", "(ə)ʁɛ"),
    ("eraient", "(ə)ʁɛ"), ("erions", "əʁj" + O_N), ("eriez", "əʁje"),
    ("ai", "e"), ("as", "a"), ("a", "a"), ("âmes", "am"), ("âtes", "at"), ("èrent", "ɛʁ"),
]

_VOWELS = set("aeiouyɛɔøœəɑ" + T)


def _parse(block):
    out = []
    for line in block.strip().splitlines():
        for item in line.split("|"):
            spelling, ipa = item.strip().rsplit(" ", 1)
            out.append((spelling, _ipa(ipa)))
    return out


def _schwa_kept(stem_ipa):
    # Dropped after a vowel and a single consonant, kept after two consonants.
    return not (len(stem_ipa) >= 2 and stem_ipa[-2] in _VOWELS)


def _conjugate(stem, stem_ipa):
    forms = []
    for ending, ending_ipa in ER_ENDINGS:
        schwa = "ə" if _schwa_kept(stem_ipa) else ""
        forms.append((stem + ending, stem_ipa + ending_ipa.replace("(ə)", schwa)))
    return forms


def words():
    """The list of (spelling, IPA) pairs, without repeated spellings."""
    pairs = []
    for block in (FUNCTION_WORDS, NUMBERS, PLACES, IRREGULAR_VERBS):
        pairs += _parse(block)
    for block in (NOUNS, ADJECTIVES):
        for spelling, ipa in _parse(block):
            if spelling.endswith("*"):
                spelling = spelling[:-1]
                pairs.append((spelling + "s", ipa))
            pairs.append((spelling, ipa))
    for stem, stem_ipa in _parse(ER_STEMS):
        pairs += _conjugate(stem, stem_ipa)
    seen, out = set(), []
    for spelling, ipa in pairs:
        if spelling not in seen:
            seen.add(spelling)
            out.append((spelling, ipa))
    return out


if __name__ == "__main__":
    target = Path(__file__).with_name("mots_fr.tsv")
    with target.open("w", encoding="utf-8") as f:
        for spelling, ipa in words():
            f.write(f"{spelling}\t{ipa}\n")
    print(f"{len(words())} words written to {target}")
